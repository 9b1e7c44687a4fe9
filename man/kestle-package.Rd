\name{kestle-package}
\alias{kestle}
\alias{kestle-package}
\docType{package}
\title{kestle: strict and lossless JSON for R}
\description{
kestle reads JSON text into R values and writes R values as JSON text
through the Jansson C library, with one fixed mapping in each direction.
An object becomes a named list and an array an unnamed list (never a
vector; \code{{}} and \code{[]} stay apart), a string a UTF-8 character
string, an integer an integer (or an exact double up to \eqn{2^{53}}{2^53};
larger ones are refused), a real a double, \code{true}/\code{false} a
logical and \code{null} \code{NULL}; the way back is the same mapping, and
whatever JSON cannot carry exactly (\code{NA}, \code{NaN}, infinities,
classed objects, attributes, text that is not UTF-8, duplicate keys) is
refused rather than guessed at.
}
\section{Functions}{
\describe{
  \item{One document}{\code{\link{json_parse}()}, \code{\link{json_encode}()},
    \code{\link{json_read}()}, \code{\link{json_write}()}.}
  \item{Record streams}{\code{\link{ndjson_parse}()}, \code{\link{ndjson_encode}()}
    for vectors of texts; \code{\link{ndjson_read}()}, \code{\link{ndjson_write}()}
    for JSON Lines files and connections; \code{\link{ndjson_ranges}()} cuts a
    file into byte ranges that workers read on their own.}
  \item{Tables}{Every reader takes \code{as = "data.frame"}: records (the
    objects of an array, or one per text or line) become the rows of a data
    frame, by one type rule or by declared \code{columns}; every writer takes
    a data frame and writes its rows, at the top or wherever it stands in a
    list. See \link{kestle_tables}.}
  \item{Parts of documents}{Every reader takes \code{at}, a JSON Pointer to
    the part that is read (\code{json_parse(resp, at = "/data", as =
    "data.frame")}); \code{json_read(file, handler = f)} reads an array too
    big for memory element by element, in chunks.}
  \item{Threads}{Every reader and writer takes \code{threads}; see
    \code{\link{json_parse}()}.}
  \item{The library}{\code{\link{jansson_version}()}.}
}
Every failure is a classed condition: \code{kestle_parse_error},
\code{kestle_encode_error} or \code{kestle_file_error}, all of class
\code{kestle_error}, with fields that say what went wrong and where; see
\link{kestle_error}. The vignette, \code{vignette("kestle")}, shows the
mapping at work on tabular data, dates, factors and missing values.
}
\examples{
x <- json_parse('{"id": 7, "tags": ["a", "b"], "note": null}')
str(x)
json_encode(x)
}
\seealso{\link{kestle_error}, \code{vignette("kestle")}}
