\name{json_parse}
\alias{json_parse}
\title{Read JSON text into R values}
\description{
\code{json_parse()} turns one JSON text into an R value with a fixed,
strict mapping. \code{\link{json_read}()} does the same for a file or a
connection, \code{\link{ndjson_parse}()} for many texts at once.
}
\usage{
json_parse(json, as = c("list", "data.frame"), columns = NULL,
  bigint = c("refuse", "string", "integer64"), threads = getOption("kestle.threads"),
  at = NULL, flatten = FALSE)
}
\arguments{
\item{json}{JSON text: a character vector of length 1 or a raw vector of
UTF-8 bytes. A string is taken in the encoding R declares for it: marked
UTF-8, or unmarked in a UTF-8 session, as its bytes; marked Latin-1, or
unmarked in another session, converted to UTF-8. Bytes that are not valid
in that encoding are refused (code \code{invalid_utf8}), never rewritten;
a string marked \code{"bytes"} is refused. A byte order mark is not
skipped.}
\item{as}{\code{"list"} (the default) for the value as the mapping below
gives it; \code{"data.frame"} for records as the rows of a data frame (see
\link{kestle_tables}): a document must be an array of objects, and every
record an object.}
\item{columns}{\code{NULL}, or (with \code{as = "data.frame"}) a named list
of prototypes (\code{logical()}, \code{integer()}, \code{double()},
\code{character()}, \code{list()}, and \code{as.Date(character())},
\code{as.POSIXct(character(), tz = "UTC")} in any time zone, or
\code{factor(levels = ...)}): exactly those columns, of those types;
other fields are not converted. A Date column reads text as
\code{dates = "iso8601"} writes it (\code{"2024-01-31"}), a POSIXct column
an ISO 8601 date-time with \code{Z} or an offset (\code{"+05:30"}) and
any fraction of a second, kept as the instant in the prototype's time zone,
and a factor column one of the prototype's levels; anything else in such a
column is refused (code \code{column_value}, or \code{column_type} for a
value that is not text), never read as \code{NA}. With \code{columns}, a row may also be
an array of its values in column order (CDISC Dataset-JSON's rows), by the
same type rule; an array of another length is refused (code
\code{row_length}). See \link{kestle_tables}.}
\item{bigint}{What to make of an integer beyond \eqn{\pm 2^{53}}{+/-2^53}:
\code{"refuse"} (the default; code \code{integer_precision}),
\code{"string"} (its exact digits, marked UTF-8) or \code{"integer64"} (a
\code{bit64::integer64}; needs the bit64 package). Jansson's own range,
64-bit integers, still bounds what can be read.}
\item{threads}{The number of threads that load texts with Jansson. The
default is the option \code{kestle.threads}; when that is unset
(\code{NULL}), two under R CMD check (as CRAN asks), else every core the
process may run on (fewer under \code{taskset} or a cpuset; else
\code{parallel::detectCores()}) up to 8 for a read and up to 16 for
a write: measured on 15 cores, a read's workers only load texts ahead of
R's thread, which converts them in order, and past 8 they stopped helping
(every core was slower than 8), while writing a data frame's rows kept
gaining up to every core. In every case no more workers start than there
are tasks (256 texts, or a block of rows), so a small input uses few. A
number given (\code{threads = n}, or the option) is used as given. Record streams
(\code{\link{ndjson_parse}()}, \code{\link{ndjson_read}()}) load their texts
on that many worker threads, each text written out in a compact form on
the worker, while R's own thread makes R values from them in order. A
document of 1 MiB or more whose root is an array is cut at the commas
between its elements, and the elements are loaded the same way (on one
thread too, element by element, so that no tree of the whole document is
made); any other document (or one read with \code{at} naming a part) is
loaded on one thread. If anything on that road is refused, the document
is read again whole on one thread, which raises the refusal a whole read
raises. \code{json_read()} without a handler, as lists, takes a plain file
of 1 MiB or more (a compressed one of 256 KiB or more), on more than one
thread and with no \code{at} naming a part, through the read pipeline
instead: a reader thread reads (and decompresses) its blocks and cuts them
into tasks of whole elements while the workers load them and R's thread
converts them in order, so the file is never held whole and reading,
decompressing, cutting and loading overlap; where that
road ends short of a plain array, the file is read again whole, as above.
\code{json_parse()} of a text of 1 MiB or more, as lists, on more than one
thread, takes the same road, its reader reading the text from memory; where the
road ends short, the text is parsed again whole.
\code{json_read(handler = )} of a file or a connection on more than one
thread takes the same pipeline and hands each chunk on (see
\code{\link{json_read}}), from the first element of the array that
\code{at} names where it names one, R's thread having walked the document
to it; on one thread each element is read on R's thread.
\code{threads = 1} uses no worker thread. Results, refusals and handler
chunks are the same for any number.}
\item{at}{\code{NULL}, or one JSON Pointer (RFC 6901): the part of the
document (of each record, for \code{ndjson_*}) that is read, by the same
mapping and the same \code{as}, \code{columns} and \code{bigint}:
\code{""} is the whole document, \code{"/data"} its member \code{data},
\code{"/data/0/items"} a step into an array by its index (decimal, no leading
zero); \code{~1} stands for \code{/} and \code{~0} for \code{~} in a key. Only
that part is made into R values. A pointer that names nothing is a
\code{kestle_parse_error} with code \code{pointer_not_found}, its \code{path}
the longest prefix that exists, its message the member or index missing
and what was there; a text that is not a pointer is an error before
anything is read. Places in errors (line, column, byte, \code{path}) are
those of the whole document.}
\item{flatten}{With \code{as = "data.frame"} and no \code{columns}:
\code{TRUE} makes each member of a nested object a column of its own,
named by its path with dots (\code{user.name}, \code{user.geo.lat}), as
jsonlite's \code{flatten = TRUE} names them, typed by every step of the
rule of any column, \code{bigint} included (a member that changes kind is
a list column; one null in every row is a logical column of \code{NA}).
Values that are not objects stay in the column of their own name, typed
alike, and so does an empty object; a name that only ever holds objects
with members (or null) has no column of its own. Arrays stay list columns.
A key \code{""} is a name like any other (\code{{"a": {"": 1}}} makes the
column \code{a.}). A name made twice (a key \code{"a.b"} beside
\code{"a": {"b": ...}}) is refused (code \code{duplicate_key}).}
}
\details{
Any JSON value is accepted at the top level. The mapping is:
\tabular{ll}{
  object \tab named list, keys in the order of the text (\code{{}} gives a
    named empty list)\cr
  array \tab unnamed list; arrays are never simplified to vectors\cr
  string \tab character vector of length 1, marked as UTF-8\cr
  integer within \eqn{\pm}{+/-}2147483647 \tab integer vector of length 1\cr
  other integer within \eqn{\pm 2^{53}}{+/-2^53} \tab double vector of length 1 (exact)\cr
  real \tab double vector of length 1\cr
  \code{true}, \code{false} \tab \code{TRUE}, \code{FALSE}\cr
  \code{null} \tab \code{NULL}
}
The text is refused when it is not valid JSON in UTF-8, when an object
repeats a key, when a string holds the escape \code{\\u0000}, when an
integer lies beyond \eqn{\pm 2^{53}}{+/-2^53} (the largest magnitude at
which a double holds every integer), or when arrays and objects are nested
more than 1024 deep.

}
\value{
The R value that the text describes; with \code{as = "data.frame"}, a
data frame of its records.
}
\section{Errors}{
Every refusal signals a condition of class \code{kestle_parse_error}
(inheriting from \code{kestle_error}, \code{error} and \code{condition})
with the fields \code{message}, \code{line}, \code{column},
\code{position} (a byte offset), \code{code} and \code{path} (the JSON
Pointer of an integer beyond \eqn{2^{53}}{2^53}). Printed, it shows
where the failure is. See \link{kestle_error} for the codes. A text is
always read as JSON, never as a path: when one that is refused names a
file that exists (\code{json_parse("data.json")}), the refusal gains the
field \code{named_file} and a hint that names \code{\link{json_read}()}.
}
\examples{
json_parse('{"id": 7, "tags": ["a", "b"], "score": 0.5, "note": null}')
json_parse(charToRaw("[1, 2147483648, 9007199254740992]"))

# Conditions carry structured fields that code can act on.
err <- tryCatch(
  json_parse('{"a": [1, 2], "b": {"c": 9007199254740993}}'),
  kestle_parse_error = function(e) e
)
err$code
err$path

err <- tryCatch(
  json_parse("[1, 2,\n 3,]"),
  kestle_parse_error = function(e) e
)
c(line = err$line, column = err$column, position = err$position)
err$code
}
\seealso{\code{\link{json_encode}}, \code{\link{json_read}}, \code{\link{ndjson_parse}}, \link{kestle_error}}
