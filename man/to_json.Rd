\name{to_json}
\alias{to_json}
\alias{write_json}
\title{Write R values as JSON text}
\description{
\code{to_json()} turns plain R data into compact JSON text;
\code{write_json()} writes that text to a file.
}
\usage{
to_json(x)

write_json(x, path)
}
\arguments{
\item{x}{The value: \code{NULL}, an unnamed logical, integer, double or
character vector without attributes, or a list, possibly named, of such
values.}
\item{path}{Path of the file to write.}
}
\details{
\tabular{ll}{
  \code{NULL} \tab \code{null}\cr
  vector of length 1 \tab scalar (\code{1} gives \code{1}, never \code{[1]})\cr
  vector of any other length \tab array (\code{integer(0)} gives \code{[]})\cr
  unnamed list \tab array\cr
  named list \tab object, members in the order of the list
}
A double that is integral and within \eqn{\pm 2^{53}}{+-2^53} is written
as an integer (\code{2} gives \code{2}); other doubles are written with 17
significant digits, so that they read back exactly. Text is written as
UTF-8, with \code{"/"} and non-ASCII characters unescaped.

Refused, each with its own message: \code{NA} of any type, \code{NaN},
infinities, strings marked as \code{"bytes"} or not valid UTF-8, classed
objects (factors, data frames, dates), atomic vectors with names or other
attributes, lists with attributes other than names, \code{NA} or duplicate
keys, other types (complex, raw, functions, environments), and nesting
deeper than 1024 arrays and objects.

\code{write_json()} encodes first, so that a refused value never touches
the file; it then writes the text and a newline to a temporary file in the
same folder and renames it over \code{path}, so that a reader never sees a
half-written file.
}
\value{
\code{to_json()}: a character vector of length 1 marked as UTF-8.
\code{write_json()}: \code{path}, invisibly.
}
\section{Errors}{
Every refusal signals a condition of class \code{kestle_encode_error}
(inheriting from \code{kestle_error}, \code{error} and \code{condition})
with the field \code{message}.
}
\examples{
to_json(list(id = 7L, tags = c("a", "b"), score = 0.5, note = NULL))
to_json(list(2, 2.5, -0, 2^53))

tryCatch(
  to_json(list(when = Sys.Date())),
  kestle_encode_error = function(e) conditionMessage(e)
)

path <- tempfile(fileext = ".json")
write_json(list(a = 1L, b = list(TRUE, "x")), path)
readLines(path)
identical(read_json(path), list(a = 1L, b = list(TRUE, "x")))
unlink(path)
}
\seealso{\code{\link{parse_json}}, \link{kestle_error}}
