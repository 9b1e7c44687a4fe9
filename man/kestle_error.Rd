\name{kestle_error}
\alias{kestle_error}
\alias{kestle_parse_error}
\alias{kestle_encode_error}
\title{Conditions signalled by kestle}
\description{
Every failure of kestle is an R error condition with structured fields,
so that code can catch it by class and act on its fields.
}
\section{Parse errors}{
A \code{kestle_parse_error} (classes \code{kestle_parse_error},
\code{kestle_error}, \code{error}, \code{condition}) is a list with:
\describe{
  \item{\code{message}}{the message, UTF-8;}
  \item{\code{call}}{\code{NULL};}
  \item{\code{line}, \code{column}, \code{position}}{where the JSON
    library stopped (\code{position} is a byte offset), or \code{NA};}
  \item{\code{code}}{a short name for the failure, below;}
  \item{\code{path}}{the JSON Pointer of an integer beyond
    \eqn{2^{53}}{2^53} (\code{""} for the root), otherwise \code{NA}.}
}
The codes:
\tabular{ll}{
  \code{invalid_input} \tab not a string or raw vector; \code{NA}; a string marked as \code{"bytes"}\cr
  \code{premature_end_of_input} \tab the text ends too soon, or is empty\cr
  \code{end_of_input_expected} \tab something follows the value\cr
  \code{invalid_syntax} \tab not JSON\cr
  \code{invalid_utf8} \tab bytes that are not UTF-8\cr
  \code{duplicate_key} \tab an object repeats a key\cr
  \code{null_character} \tab the escape \code{\\u0000} in a string, or a NUL byte in the input\cr
  \code{null_byte_in_key} \tab the escape \code{\\u0000} in a key\cr
  \code{integer_precision} \tab an integer beyond \eqn{\pm 2^{53}}{+-2^53}\cr
  \code{numeric_overflow} \tab a real beyond the range of a double\cr
  \code{depth_limit} \tab more than 1024 nested arrays and objects\cr
  \code{stack_overflow} \tab more than 2048 nested values (the library's own limit)\cr
  \code{string_length} \tab a string longer than 2147483647 bytes\cr
  \code{out_of_memory}, \code{unknown} \tab the library failed otherwise
}
The JSON library's remaining codes (\code{cannot_open_file},
\code{invalid_argument}, \code{invalid_format}, \code{wrong_type},
\code{null_value}, \code{item_not_found}, \code{index_out_of_range}) are
named as well, though loading text does not produce them.
}
\section{Encode errors}{
A \code{kestle_encode_error} (classes \code{kestle_encode_error},
\code{kestle_error}, \code{error}, \code{condition}) has the fields
\code{message} and \code{call} (\code{NULL}).
}
\examples{
err <- tryCatch(parse_json('{"a": 1, "a": 2}'), kestle_error = function(e) e)
class(err)
err$code

tryCatch(
  parse_json("[9007199254740993]"),
  kestle_parse_error = function(e) {
    if (e$code == "integer_precision") sprintf("too large at \%s", e$path) else stop(e)
  }
)
}
