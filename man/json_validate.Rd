\name{json_validate}
\alias{json_validate}
\alias{ndjson_validate}
\title{Check JSON text or JSON Lines as a reader would read them}
\description{
\code{json_validate()} checks one document and \code{ndjson_validate()}
JSON Lines (or a vector of texts): \code{TRUE} when the reader with the
same arguments would read them, else \code{FALSE} with the refusal that
reader raises in the attribute \code{"error"}. jsonlite users write
\code{validate()}; yyjsonr users \code{validate_json_str()} or
\code{validate_json_file()}.
}
\usage{
json_validate(json = NULL, file = NULL, ...)
ndjson_validate(x = NULL, file = NULL, ..., max_problems = 1000)
}
\arguments{
\item{json}{One document, as \code{\link{json_parse}()} takes it: a
length-1 character vector or a raw vector. Give either this or
\code{file}.}
\item{file}{A path (compressed files too) or a connection, as
\code{\link{json_read}()} and \code{\link{ndjson_read}()} take it.}
\item{...}{What the reader is given (\code{as}, \code{columns},
\code{bigint}, \code{at}, \code{threads}, and for a file of JSON Lines
\code{chunk_size} or \code{range}): a document is valid for the read it
is meant for, so an integer beyond 2^53 is refused unless \code{bigint}
says how to keep it, and a row that is not an object only with
\code{as = "data.frame"}.}
\item{x}{Texts, as \code{\link{ndjson_parse}()} takes them: a character
vector, or a list of strings and raw vectors.}
\item{max_problems}{How many refused records \code{ndjson_validate()}
describes (\code{Inf}: all); the check goes on past them to count them all.}
}
\details{
The check is the read: the same loads, on the same threads, with every
refusal found where the reader finds it, so a check and a read never
disagree. A file of JSON Lines is read in chunks that are dropped at once,
so that a check holds one chunk of records at a time, however large the
file; its verdict is still the whole read's (with \code{flatten = TRUE}, a
name made twice across chunks is refused as in one table). On more than
one thread, a file or connection of JSON Lines checked as a list or as a
table (not flattened) goes through the read pipeline of
\code{\link{ndjson_read}()}: the workers load its lines, R's thread
converts each (a table's rows are dropped chunk by chunk), and every
refused line is reported as one thread reports it. A record of a table
check is refused as a table of that record alone refuses it: a column
whose values change kind is no refusal, a value that does not fit a
declared column is.
}
\value{
\code{TRUE}, or \code{FALSE} with the attribute \code{"error"}: the
\code{kestle_parse_error} the reader raises, with all of its fields
(message, place, \code{code}, \code{path}, and \code{record} or
\code{index}, \code{file}) and, printed, its hint.

\code{ndjson_validate()} goes on past a refused record, so that one check
finds every refused record of a batch. Its \code{FALSE} has two more
attributes: \code{"problems"}, a data frame with one row per refused
record, in order, up to \code{max_problems} rows (as readr's
\code{problems()} gives them; jsonlite users loop over \code{validate()}):
\code{record} (its number in the stream, or its element of \code{x};
skipped ones counted), \code{code}, \code{message} (the library's text),
\code{line}, \code{column}, \code{position} (within the record) and
\code{path} (a JSON Pointer, or \code{NA}); and \code{"total"}, the
number of refused records in all. \code{"error"} is the first of them.
With \code{flatten = TRUE} a flattened name is checked against the names of
every record before it, so the check stops at the first refusal, as the
read does: \code{"problems"} then has that one row.
}
\section{Errors}{
What is not a verdict on the JSON stays an error: a file that cannot be
read (\code{kestle_file_error}, damage in a compressed file included) and
arguments a reader refuses.
}
\examples{
json_validate('{"a": [1, 2]}')
v <- json_validate('{"a": [1, 2}')
attr(v, "error")
json_validate('{"id": 9007199254740993}')
json_validate('{"id": 9007199254740993}', bigint = "string")
ndjson_validate(c('{"a": 1}', '{"a": }'))
v <- ndjson_validate(c('{"a": 1}', '{"a": }', '[1,', '{"a": 4}'))
attr(v, "problems")
attr(v, "total")
}
