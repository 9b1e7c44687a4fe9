\name{ndjson_parse}
\alias{ndjson_parse}
\alias{ndjson_encode}
\title{Convert many JSON texts at once}
\description{
\code{ndjson_parse()} parses each element of a vector of JSON texts, such
as a column of a data frame; \code{ndjson_encode()} encodes each element of
a list as one compact JSON text.
}
\usage{
ndjson_parse(x, as = c("list", "data.frame"), columns = NULL,
  bigint = c("refuse", "string", "integer64"), threads = getOption("kestle.threads"),
  at = NULL, n_max = Inf, skip = 0, flatten = FALSE, na = c("refuse", "null"))

ndjson_encode(x, threads = getOption("kestle.threads"),
  na = c("refuse", "null"), dates = c("refuse", "iso8601"),
  factors = c("refuse", "labels"), rows = c("objects", "arrays"))
}
\arguments{
\item{x}{For \code{ndjson_parse()}, a character vector, or a list of
strings and raw vectors, each one JSON text. For \code{ndjson_encode()}, a
list without a class, or a data frame (one text per row; see
\link{kestle_tables}).}
\item{as, columns, bigint, at, flatten}{As for \code{\link{json_parse}()}: with
\code{as = "data.frame"}, every text is one record, an object, and the
result is a data frame of one row per text.}
\item{threads}{For \code{ndjson_parse()}, the threads that load the texts
while R's own thread converts them in order (see \code{\link{json_parse}()});
for \code{ndjson_encode()}, the threads that write a data frame's rows (see
\code{\link{json_encode}()}), or the records of a list: R's own thread walks
each record onto a tape of plain bytes (text in UTF-8, numbers as written)
and the threads build, write and free each record's tree from it. A record
holding anything else (a data frame, a refused value), or that the library
refuses on a thread, is written by R's own thread in its place, after all
before it. The texts are byte for byte what one thread writes. A list of
records is written on one thread unless \code{threads} (or the option
\code{kestle.threads}) says otherwise: measured, more gained nothing.}
\item{n_max, skip}{How many texts to read (\code{Inf}: all) after passing
over the first \code{skip}, as readr names them: those outside are not
read at all, so nothing in them is refused. A refusal's \code{index} is
the text's place in the whole of \code{x}.}
\item{na}{For \code{ndjson_parse()}, what an \code{NA} element is:
refused (\code{"refuse"}, the default), or read as the text \code{null}
would be read (\code{"null"}): \code{NULL} in the list, a row of missing
values (\code{NULL} in a list column) with \code{as = "data.frame"}.
jsonlite users skip them by hand, \code{lapply(x, function(t) if (!is.na(t)) fromJSON(t))}.
For \code{ndjson_encode()}, as for \code{\link{json_encode}()}.}
\item{dates, factors, rows}{For \code{ndjson_encode()}, as for \code{\link{json_encode}()}.}
}
\details{
Each element goes through exactly the conversion of
\code{\link{json_parse}()} or \code{\link{json_encode}()}. Names are kept.
}
\value{
\code{ndjson_parse()}: a list as long as \code{x}.
\code{ndjson_encode()}: a character vector as long as \code{x}, each
element marked as UTF-8.
}
\section{Errors}{
The first element that fails stops the call with its own
\code{kestle_parse_error} or \code{kestle_encode_error}, with the field
\code{index} (1-based) added and printed first. An \code{NA} element is
refused (code \code{invalid_input}) unless \code{na = "null"}. A refused
element that names a file that exists gains the field \code{named_file}
and a hint that names \code{\link{ndjson_read}()}. On any number of
threads the refusal is the one a single thread meets first.
}
\examples{
column <- c('{"id": 1, "tags": []}', '{"id": 2, "tags": ["x"]}')
ndjson_parse(column)
ndjson_encode(list(list(id = 1L), list(id = 2L, ok = TRUE)))

err <- tryCatch(ndjson_parse(c("1", "[2,", "3")), kestle_parse_error = identity)
err$index
conditionMessage(err)
}
\seealso{\code{\link{ndjson_read}}, \code{\link{json_parse}}}
