\name{ndjson_read}
\alias{ndjson_read}
\alias{ndjson_write}
\title{Read and write JSON Lines}
\description{
JSON Lines (also called NDJSON) hold one JSON text per line: logs, event
streams, database exports. \code{ndjson_read()} reads them from a file or a
connection in chunks, either into one list or through a handler that keeps
nothing; \code{ndjson_write()} writes a list of records, one per line.
}
\usage{
ndjson_read(file, handler = NULL, chunk_size = 10000L,
  as = c("list", "data.frame"), columns = NULL,
  bigint = c("refuse", "string", "integer64"), range = NULL,
  progress = getOption("kestle.progress", interactive()),
  threads = getOption("kestle.threads"), at = NULL, n_max = Inf, skip = 0,
  flatten = FALSE)

ndjson_write(x, file, threads = getOption("kestle.threads"),
  na = c("refuse", "null"), dates = c("refuse", "iso8601"),
  factors = c("refuse", "labels"), rows = c("objects", "arrays"))
}
\arguments{
\item{file}{A path or a connection, as for \code{\link{json_read}()}: plain,
gzip, bzip2 or xz (a truncated or damaged file is an error, also where the
damage first shows as bytes that are not JSON; records handed to a handler
before the damage is found may come from the damaged part, since a format
checks a block or the whole stream only at its end); compressed by the
name's ending when written. A connection that is not open is opened and
closed afterwards; an open one is used as it is and left open. An unopened
\code{file()}, \code{gzfile()}, \code{bzfile()} or \code{xzfile()} is read
from its file as a path is, and a binary connection of compressed bytes is
decompressed by kestle, with the same checks; a decompressing connection the
caller opened is not checked, and a text-mode one that R reads ahead of its
lines and cannot seek back is refused (see \code{\link{json_read}()}).}
\item{handler}{\code{NULL}, or a function called with each chunk of
records: a list of up to \code{chunk_size} values. With a handler the
records are not kept, so a file larger than memory can be processed.}
\item{chunk_size}{The number of records handed to \code{handler} at a
time; the last chunk may be smaller. Any positive number; \code{Inf} hands
over one chunk.}
\item{as, columns, bigint, at, flatten}{As for \code{\link{json_parse}()}. With
\code{as = "data.frame"} every line is a record (an object) and the result,
or each chunk handed to \code{handler}, is a data frame. Without
\code{columns} each chunk's column types follow from its own records, so
chunks may differ; with \code{columns} every chunk has the same columns of
the same types. With \code{flatten = TRUE} each chunk is flattened on its
own, so a name made twice only across chunks is not refused there;
\code{\link{ndjson_validate}()} refuses it, as the whole read does.}
\item{range}{\code{NULL}, or \code{c(start, end)}: read only the records
whose line starts at a byte offset in [start, end) (0-based, end
exclusive; whole numbers of bytes, and an end past the file, \code{Inf}
included, is the file's end). A line starts at offset 0, after a byte order mark, or after a
newline; any offsets work, and consecutive ranges read every record exactly
once. Only a plain file can be read so: a compressed file or a connection
cannot seek. \code{\link{ndjson_ranges}()} cuts a file into ranges of
about equal size. In a range, a refusal's \code{record} counts from the
range's first line, and its field \code{offset} is the byte of the file at
which the refused line starts, which the printed message names.}
\item{progress}{\code{TRUE} to show a progress bar (from the \pkg{cli}
package, when it is installed) once a read takes more than a couple of
seconds: the fraction of the file read where its size is known (a plain
file or a range), else the records read so far. The default is the option
\code{kestle.progress}, else whether the session is interactive.}
\item{threads}{For \code{ndjson_read()}, the threads that load the lines
while R's own thread converts them in order (see \code{\link{json_parse}()}).
Read from a file (plain or compressed) into a list or a data frame, on
more than one thread, the file is read and decompressed by a thread of its own ahead of
R's, cut into tasks of whole lines of about 256 KB each (a longer line is a
task of its own) that go to whichever worker is free, at most a few tasks a
worker at once, so that memory stays flat; no more workers start than the
file has tasks. A connection goes through the same pipeline, but R's
thread reads it (R's connections may be read on no other), a block at a
time between the conversions, with every check it gets on one thread
(decompressed by kestle where its bytes start with a gzip, bzip2 or xz
signature), while the workers load the tasks cut from it. For a data frame the workers also make each task's
columns as typed values, which R's thread copies into the table in order:
the workers resolve \code{at} in each record, name a flattened record's
nested members by their paths, place each value of a row given as an
array in its declared column, and check and convert the text of a Date,
POSIXct or factor column; a task ends where a handler's chunk does, so
that each chunk is made of whole tasks; a task the reading would refuse is read again on
R's thread, which refuses it as one thread does. One thread reads block by
block on R's thread. For \code{ndjson_write()}, the threads that write
a data frame's rows (see \code{\link{json_encode}()}) or the records of a
list (see \code{\link{ndjson_encode}()}, which also says why a list is
written on one thread unless told).}
\item{n_max, skip}{How many records to read (\code{Inf}: all) after
passing over the first \code{skip} lines (from the range's first line,
with \code{range}), as readr names them: lines skipped are counted, not
read, and the file is read no further than the block that holds the last
record wanted, nothing after it parsed: nothing outside is refused. \code{skip = 1} passes over a header line (the metadata line
of CDISC Dataset-JSON); \code{n_max = 1} reads it alone. Records keep
their numbers in the file: a refusal's \code{record} counts the lines
skipped. With a handler, the count returned is of the records read.}
\item{x}{A list of records (see \code{\link{ndjson_encode}()}), or a data
frame: one object per row (see \link{kestle_tables}).}
\item{na, dates, factors, rows}{For \code{ndjson_write()}, as for \code{\link{json_encode}()}.}
}
\details{
The format is read as \url{https://jsonlines.org} defines it: UTF-8; lines
end with \code{"\\n"}, and a \code{"\\r"} before it is accepted; the last
line may or may not end with a newline (a final newline adds no record); a
leading byte order mark is skipped. Every line is one JSON text, converted
exactly as by \code{\link{json_parse}()}. \strong{An empty or blank line is
not a JSON text and is refused} like any other bad line.

\code{ndjson_write()} writes one compact JSON text and \code{"\\n"} per
element; no records write an empty file. A path is written whole or not at
all, as \code{\link{json_write}()} writes one, so that a refused record or
a full disk leaves the old file in place; to a connection it writes as it
goes.
}
\value{
\code{ndjson_read()}: without a handler, a list of all records (\code{list()}
for an empty file); with one, the number of records, invisibly.
\code{ndjson_write()}: \code{file}, invisibly.
}
\section{Errors}{
A bad line stops the read with its own \code{kestle_parse_error} (its code,
and its line, column and position within the line) with two more fields:
\code{record}, the 1-based line number in the stream, and \code{file}, the
path (absent for a connection, but for an unopened one that kestle reads
from its file). The printed message begins with them, as in
\code{events.ndjson:17:5: invalid token near 'x'}; an empty or blank line
(only such a line, not one cut short) has the field \code{blank}
(\code{TRUE}) and a hint that blank lines are not records. The records before the
failure are not returned; with a handler, the full chunks before it have
been handled. A refused record in \code{ndjson_write()} is a
\code{kestle_encode_error} with the fields \code{record} and \code{file}.
File failures are \code{kestle_file_error}s with a \code{code}; see
\link{kestle_error}.
}
\examples{
path <- tempfile(fileext = ".ndjson")
ndjson_write(list(list(id = 1L, event = "start"), list(id = 2L, event = "stop")), path)
readLines(path)
ndjson_read(path)

# Chunk by chunk, keeping only a count.
n <- 0
ndjson_read(path, handler = function(records) n <<- n + length(records), chunk_size = 1)
n

writeLines(c('{"id": 1}', '{"id": 2,}'), path)
err <- tryCatch(ndjson_read(path), kestle_parse_error = identity)
err$record
unlink(path)
}
\seealso{\code{\link{ndjson_parse}}, \code{\link{json_read}}}
