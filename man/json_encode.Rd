\name{json_encode}
\alias{json_encode}
\title{Write R values as JSON text}
\description{
\code{json_encode()} turns plain R data into one compact JSON text.
\code{\link{json_write}()} writes it to a file or a connection,
\code{\link{ndjson_encode}()} makes one text per element of a list.
}
\usage{
json_encode(x, pretty = FALSE, threads = getOption("kestle.threads"),
  na = c("refuse", "null"), dates = c("refuse", "iso8601"),
  factors = c("refuse", "labels"), rows = c("objects", "arrays"))
}
\arguments{
\item{x}{The value: \code{NULL}, an unnamed logical, integer, double or
character vector without attributes, or a list, possibly named, of such
values. A data frame (a data.table or a tibble too) is written as an
array of row objects, at the top or wherever it stands in a list (an
API payload \code{list(page = 1, data = df)}); see \link{kestle_tables}. A \code{bit64::integer64}
vector is written exactly, as JSON integers (its \code{NA} is refused, or
written \code{null} with \code{na = "null"}). \code{I(x)} keeps an
atomic vector an array whatever its length; see Details.}
\item{pretty}{\code{FALSE} for compact text; \code{TRUE} for Jansson's
indented form (two spaces a level, one member or element a line): the same
values, only the whitespace differs.}
\item{threads}{The number of threads that write a data frame's rows (see
\code{\link{json_parse}()} for the default, here up to 16): rows are split among them in
fixed blocks, each written through Jansson from the columns, and put
together in order. A list column's cells that are plain data (\code{NULL},
atomic vectors without attributes, lists with names or none, integer64)
are walked by R's own thread onto a tape of plain bytes and written by the
threads inside their rows; where one cell is anything else (a classed
object, \code{NA}, nesting past 1024) the rows are written by R's own
thread. The text is byte for byte what one thread writes, and a refusal
names the same row; indented text and any other value are written by R's
own thread.}
\item{na, dates, factors}{What to write for the values JSON has no word
for, each refused by default (its hint names the opt-in): \code{na =
"null"} writes \code{NA} as \code{null} in vectors and lists, as data
frames always do; \code{dates = "iso8601"} writes \code{Date} as
\code{"2024-01-31"} and \code{POSIXct} as ISO 8601 in UTC
(\code{"2024-01-31T12:00:00Z"}, with the fraction of a second where it
has one, rounded to the microsecond, a fraction that rounds to a whole
second carried into the seconds). Years have four digits
(\code{"0099-01-01"}); a date outside the years 0000 to 9999 (for which
ISO 8601 has only an expanded form that its readers must agree on first)
and an infinite date are refused, with their place, as \code{Inf} is.
\code{factors = "labels"} writes factors as their labels. Nothing else changes: a named vector, \code{NaN} and other
classes (\code{POSIXlt} too) stay refused.}
\item{rows}{For a data frame: \code{"objects"} (the default) writes each
row as an object; \code{"arrays"} as an array of its values in column
order, as CDISC Dataset-JSON does (read back with \code{columns}, see
\code{\link{json_parse}()}). Array rows write no column names, so the
names are not looked at: \code{NA}, repeated or empty names are written
as any others; a refused value is named by its row and column positions
(\code{/12/3}). Any other value is refused with \code{"arrays"}.}
}
\details{
\tabular{ll}{
  \code{NULL} \tab \code{null}\cr
  vector of length 1 \tab scalar (\code{1} gives \code{1}, never \code{[1]})\cr
  vector of any other length \tab array (\code{integer(0)} gives \code{[]})\cr
  unnamed list \tab array\cr
  named list \tab object, members in the order of the list\cr
  \code{I(x)}, \code{x} an atomic vector \tab array, whatever its length (\code{I("admin")} gives \code{["admin"]}, \code{I(character())} \code{[]})
}
A field whose JSON shape must not depend on the data (tags, roles, ids that
a consumer maps over) is written with \code{I()}: \code{list(tags =
I(tags))} gives an array for one tag as for two, where jsonlite users write
\code{toJSON(..., auto_unbox = TRUE)} and wrap the arrays in \code{I()}.
\code{I()} on anything else asks nothing: the value is judged without the
class (\code{I(list(...))} is a list; \code{I(factor(...))} is refused as
a factor), and a column under \code{I()} is written as the column (an
\code{I(list(...))} column is a list column). The opt-ins keep the array:
\code{I(Sys.Date())} with \code{dates = "iso8601"} gives
\code{["2024-01-31"]}. Only the writers read \code{I()}; the plain routine
\code{ks_encode} refuses it as any classed object.

A double that is integral and within \eqn{\pm 2^{53}}{+/-2^53} is written
as an integer (\code{2} gives \code{2}); other doubles are written with the
fewest of 15, 16 or 17 significant digits with which every double of the
text reads back exactly (\code{0.1} gives \code{0.1}; beside
\code{0.1 + 0.2}, which needs 17, \code{0.10000000000000001}). The text is
the whole document for \code{json_encode()} and \code{json_write()}, and
each record or row for \code{ndjson_encode()} and \code{ndjson_write()}. Text is written as
UTF-8, with \code{"/"} and non-ASCII characters unescaped.

Refused, each with its own message: \code{NA} of any type, \code{NaN},
infinities, strings marked as \code{"bytes"} or not valid UTF-8, classed
objects (factors, data frames, dates), atomic vectors with names or other
attributes, lists with attributes other than names, \code{NA} or duplicate
keys, other types (complex, raw, functions, environments), and nesting
deeper than 1024 arrays and objects.

Strings are taken in the encoding R declares for them, as for
\code{\link{json_parse}()}: bytes that are not valid there are refused,
never rewritten.
}
\value{
A character vector of length 1 marked as UTF-8.
}
\section{Errors}{
Every refusal signals a condition of class \code{kestle_encode_error}
(inheriting from \code{kestle_error}, \code{error} and \code{condition})
with the fields \code{message} (the refusal's own text), \code{path}
(the JSON Pointer of the refused value in the text that would have been
written, \code{""} for the root) and \code{value_class} (the class of a
refused classed object). Printed, it names the place and, where the remedy
is well known, adds a hint.
}
\examples{
json_encode(list(id = 7L, tags = c("a", "b"), score = 0.5, note = NULL))
json_encode(list(2, 2.5, -0, 2^53))
json_encode(list(user = "ann", roles = I("admin")))

tryCatch(
  json_encode(list(when = Sys.Date())),
  kestle_encode_error = function(e) conditionMessage(e)
)

}
\seealso{\code{\link{json_parse}}, \code{\link{json_write}}, \code{\link{ndjson_encode}}, \link{kestle_error}}
