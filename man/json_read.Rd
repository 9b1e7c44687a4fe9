\name{json_read}
\alias{json_read}
\alias{json_write}
\title{Read and write one JSON document in a file or a connection}
\description{
\code{json_read()} reads one JSON text from a file or a connection and
returns its value; \code{json_write()} writes a value as one JSON text.
}
\usage{
json_read(file, as = c("list", "data.frame"), columns = NULL,
  bigint = c("refuse", "string", "integer64"), threads = default_threads(),
  at = NULL)

json_write(x, file, pretty = FALSE, threads = default_threads())
}
\arguments{
\item{file}{A path, or a connection. A file compressed with gzip, bzip2 or
xz is decompressed as it is read (told by its first bytes), with every
check of its format: a truncated or damaged file is an error, never the
text before the damage. A path ending in \code{.gz}, \code{.bz2} or
\code{.xz} is written compressed. A connection that is not open is opened
(\code{"rb"} or \code{"wb"}) and closed afterwards; an open one is used as
it is and left open. Text-mode connections work too (\code{stdout()},
\code{textConnection()}, \code{file(path, "r")}). JSON is UTF-8: its bytes
go through as they are, whatever \code{encoding} a connection was opened
with.}
\item{x}{The value to write, or a data frame; see \code{\link{json_encode}()}.}
\item{pretty}{\code{TRUE} to indent the text for people, as
\code{\link{json_encode}()} does.}
\item{as, columns, bigint, at}{As for \code{\link{json_parse}()}.}
\item{threads}{For \code{json_read()}, as for \code{\link{json_parse}()}; for
\code{json_write()}, as for \code{\link{json_encode}()}.}
}
\details{
\code{json_read()} parses the bytes as UTF-8, as \code{\link{json_parse}()}
does a raw vector; a UTF-8 byte order mark at the start is skipped. The
line, column and position of a parse error count from after it.

\code{json_write()} encodes first, so that a refused value never touches
the file, then writes the text and a newline. To a path it writes a
temporary file in the folder of the file the path names (symbolic links
followed, so that a link stays a link), checks every write, puts the file on
disk (\code{fsync}) and renames it over the target, which keeps the old
file's permissions (and its owner and group, where the process may set
them). A reader sees the old file or the new one, never half of one; any
failure leaves the old file exactly as it was and no temporary file. A
file the user may not write is refused, as is a writable file in a folder
the user may not write (a connection, \code{file(path, "wb")}, writes such
a file in place). A hard link to the old file keeps the old text: the path
gets a new file. A path that names one of the process's descriptors
(\code{/dev/stdout}, \code{/dev/stderr}, \code{/dev/fd/N},
\code{/proc/self/fd/N}) is written into that descriptor as it stands, as a
shell redirection is: never truncated or replaced, so that stdout appended
to a log keeps the log. Any other path that is not a regular file (a FIFO,
a device) is written into as a stream. A loop of symbolic links is refused,
as \code{file()} refuses it. To a connection \code{json_write()} writes as it
goes, and a failure to write, flush or close it is an error.
}
\value{
\code{json_read()}: the value. \code{json_write()}: \code{file},
invisibly.
}
\section{Errors}{
A parse failure is a \code{kestle_parse_error} with the field \code{file}
(the path) added and printed first, as in \code{config.json:3:2: ...}. A
failure to open, read, decompress, create, write, flush, close or rename a
file is a
\code{kestle_file_error} with the fields \code{message} and \code{path}.
See \link{kestle_error}.
}
\examples{
path <- system.file("extdata", "stations.json", package = "kestle")
stations <- json_read(path)
vapply(stations$stations, function(s) s$name, "")

out <- tempfile(fileext = ".json.gz")
json_write(stations, gzfile(out))
identical(json_read(out), stations)
unlink(out)

tryCatch(json_read("no-such-file.json"), kestle_file_error = function(e) e$path)
}
\seealso{\code{\link{json_parse}}, \code{\link{json_encode}},
\code{\link{ndjson_read}} for JSON Lines}
