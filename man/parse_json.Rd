\name{parse_json}
\alias{parse_json}
\alias{read_json}
\title{Read JSON text into R values}
\description{
\code{parse_json()} turns JSON text into R values with a fixed, strict
mapping; \code{read_json()} does the same for the bytes of a file.
}
\usage{
parse_json(json)

read_json(path)
}
\arguments{
\item{json}{JSON text: a character vector of length 1 (in any declared
encoding other than \code{"bytes"}; it is translated to UTF-8) or a raw
vector of UTF-8 bytes.}
\item{path}{Path of a file holding JSON text in UTF-8. Files compressed
with gzip, bzip2 or xz are decompressed as they are read.}
}
\details{
Any JSON value is accepted at the top level. The mapping is:
\tabular{ll}{
  object \tab named list, keys in the order of the text (\code{{}} gives a
    named empty list)\cr
  array \tab unnamed list; arrays are never simplified to vectors\cr
  string \tab character vector of length 1, marked as UTF-8\cr
  integer within \eqn{\pm}2147483647 \tab integer vector of length 1\cr
  other integer within \eqn{\pm 2^{53}}{+-2^53} \tab double vector of length 1 (exact)\cr
  real \tab double vector of length 1\cr
  \code{true}, \code{false} \tab \code{TRUE}, \code{FALSE}\cr
  \code{null} \tab \code{NULL}
}
The text is refused when it is not valid JSON in UTF-8, when an object
repeats a key, when a string holds the escape \code{\\u0000}, when an
integer lies beyond \eqn{\pm 2^{53}}{+-2^53} (the largest magnitude at
which a double holds every integer), or when arrays and objects are nested
more than 1024 deep.

\code{read_json()} reads the file in binary mode and parses its bytes, so
the positions in an error are byte offsets into the (decompressed) file.
Nothing is guessed about the text's encoding.
}
\value{
The R value that the text describes.
}
\section{Errors}{
Every refusal signals a condition of class \code{kestle_parse_error}
(inheriting from \code{kestle_error}, \code{error} and \code{condition})
with the fields \code{message}, \code{line}, \code{column},
\code{position} (a byte offset), \code{code} and \code{path} (the JSON
Pointer of an integer beyond \eqn{2^{53}}{2^53}). See
\link{kestle_error} for the codes.
}
\examples{
parse_json('{"id": 7, "tags": ["a", "b"], "score": 0.5, "note": null}')
parse_json(charToRaw("[1, 2147483648, 9007199254740992]"))

path <- system.file("extdata", "stations.json", package = "kestle")
stations <- read_json(path)
vapply(stations$stations, function(s) s$name, "")

# Conditions carry structured fields that code can act on.
err <- tryCatch(
  parse_json('{"a": [1, 2], "b": {"c": 9007199254740993}}'),
  kestle_parse_error = function(e) e
)
err$code
err$path

err <- tryCatch(
  parse_json("[1, 2,\n 3,]"),
  kestle_parse_error = function(e) e
)
c(line = err$line, column = err$column, position = err$position)
err$code
}
\seealso{\code{\link{to_json}}, \link{kestle_error}}
