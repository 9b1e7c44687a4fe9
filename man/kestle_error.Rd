\name{kestle_error}
\alias{kestle_error}
\alias{kestle_parse_error}
\alias{kestle_encode_error}
\alias{kestle_file_error}
\alias{conditionMessage.kestle_parse_error}
\alias{conditionMessage.kestle_encode_error}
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
  \code{premature_end_of_input} \tab the text ends too soon, or is empty (an empty file, or a blank line of JSON Lines)\cr
  \code{end_of_input_expected} \tab something follows the value\cr
  \code{invalid_syntax} \tab not JSON\cr
  \code{invalid_utf8} \tab bytes that are not UTF-8\cr
  \code{duplicate_key} \tab an object repeats a key\cr
  \code{null_character} \tab the escape \code{\\u0000} in a string, or a NUL byte in the input\cr
  \code{null_byte_in_key} \tab the escape \code{\\u0000} in a key\cr
  \code{integer_precision} \tab an integer beyond \eqn{\pm 2^{53}}{+/-2^53} (beyond 64 bits with \code{bigint}; with \code{bigint = "integer64"}, \eqn{-2^{63}}{-2^63}, which \pkg{bit64} takes for \code{NA})\cr
  \code{numeric_overflow} \tab a real beyond the range of a double\cr
  \code{depth_limit} \tab more than 1024 nested arrays and objects (beyond 2048, with Jansson's own text)\cr
  \code{not_an_array} \tab \code{as = "data.frame"} found a document that is not an array (an object, a string, ...) (\link{kestle_tables}), or \code{json_read(handler = )} a document whose root is not an array\cr
  \code{not_an_object} \tab \code{as = "data.frame"} found a record (an element of the array, a text or a line) that is not an object\cr
  \code{column_type} \tab a value that does not fit its declared column\cr
  \code{column_value} \tab a text that a declared Date, POSIXct or factor column does not read: not ISO 8601 as the writers write it, or not one of the levels\cr
  \code{row_length} \tab a row read as an array of values (\code{columns} naming the columns) that holds more or fewer values than there are columns\cr
  \code{pointer_not_found} \tab the JSON Pointer \code{at} names nothing: \code{path} is the longest prefix that exists\cr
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
\code{message}, \code{call} (\code{NULL}), \code{path} (the JSON Pointer
of the refused value in the text that would have been written, \code{""}
for the root, \code{NA} where a failure has no value to name) and
\code{value_class} (the class of a refused classed object, else
\code{NULL}).
}
\section{File errors}{
A \code{kestle_file_error} (classes \code{kestle_file_error},
\code{kestle_error}, \code{error}, \code{condition}) is raised when a file
cannot be opened, read, created, written or renamed. Its fields are
\code{message}, \code{call} (\code{NULL}), \code{path} (the path as
given, or what the connection names) and \code{code}, one of:
\tabular{ll}{
  \code{not_found} \tab no such file, or (writing) its folder does not exist\cr
  \code{permission_denied} \tab the system refuses access (a file the user may not read or write, a read-only file system), or a file would be replaced in a folder the user may not write\cr
  \code{is_directory} \tab the path names a directory\cr
  \code{link_loop} \tab symbolic links that lead round in a loop\cr
  \code{truncated} \tab the compressed data ends early: the file is cut, or damaged where its stream seemed to go on\cr
  \code{corrupt} \tab the compressed data fails its format's checks, has bytes after its end that are not another stream, or a name ending in \code{.gz}, \code{.bz2} or \code{.xz} holds no such data\cr
  \code{not_seekable} \tab a byte range (\code{range}, \code{\link{ndjson_ranges}()}) of a connection, a compressed file or a file that is not regular; or a text-mode connection that R has read ahead of its lines and cannot seek back\cr
  \code{no_space} \tab the disk (or the user's quota) is full\cr
  \code{out_of_memory} \tab the decompressor or compressor had no memory\cr
  \code{read_failed} \tab any other failure to open or read (an input/output error, a URL that cannot be opened, a NUL byte in a text-mode connection)\cr
  \code{write_failed} \tab any other failure to create, write, flush, close or rename (a file-size limit, a device error)
}
A file being written is never left half-written, and no temporary file is
left behind.
}
\section{Records and files}{
The record-stream functions add \code{index} (\code{\link{ndjson_parse}},
\code{\link{ndjson_encode}}) or \code{record} and \code{file}
(\code{\link{ndjson_read}}, \code{\link{ndjson_write}}); \code{\link{json_read}}
adds \code{file}. A record read from a byte range (\code{ndjson_read(range = )})
also has \code{offset}: the byte of the file where its line starts (its
\code{record} counts from the range's first line). An array read element by
element (\code{json_read(handler = )}) adds \code{element} (the element
being read, from 1) and \code{handed} (the elements handed to the handler
before the refusal); its \code{position} is a double, the byte in the whole
file. A line of JSON Lines refused for being empty or blank has
\code{blank} (\code{TRUE}). A text refused by \code{\link{json_parse}()},
\code{\link{json_validate}()}, \code{\link{json_format}()} or
\code{\link{ndjson_parse}()} that names a file that exists has
\code{named_file}, the text: it was read as JSON all the same.
}
\section{Printed form}{
The \code{message} field keeps the text of the failure itself.
\code{conditionMessage()}, and so \code{print()} and an uncaught error,
adds where it happened: \code{invalid token near 'x' at line 3, column 2
(byte 10)}; \code{config.json:3:2: invalid token near 'x'} for a file;
the record or element first for record streams (for a byte range, the
byte where the line starts: \code{events.ndjson: the line at byte 5120
(record 3 of the range), column 9: ...}); for an encode refusal, the
JSON Pointer of the value, as in \code{cannot encode NA in JSON at
/records/4012/when}, and for the refusals with a well-known remedy (dates,
factors, data frames, \code{NA}, \code{NaN}, named vectors) a line that
says what to do instead. Parse errors that users meet first get such a line
too: a missing comma, a blank line in JSON Lines, an integer beyond
\eqn{2^{53}}{2^53} (\code{bigint = "string"} or \code{"integer64"}), a
text that names a file (\code{json_read()}, \code{file = }), the escape
\code{\\u0000}. The printed form of that last one begins with why an R
string cannot hold it, where the \code{message} field keeps the JSON
library's own text, which names a flag of the library's that R cannot set.
}
\examples{
err <- tryCatch(json_parse('{"a": 1, "a": 2}'), kestle_error = function(e) e)
class(err)
err$code

tryCatch(
  json_parse("[9007199254740993]"),
  kestle_parse_error = function(e) {
    if (e$code == "integer_precision") sprintf("too large at \%s", e$path) else stop(e)
  }
)

err <- tryCatch(json_encode(list(a = list(1, NA))), kestle_error = function(e) e)
err$path
cat(conditionMessage(err), "\n")
}
