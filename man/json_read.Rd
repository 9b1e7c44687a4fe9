\name{json_read}
\alias{json_read}
\alias{json_write}
\title{Read and write one JSON document in a file or a connection}
\description{
\code{json_read()} reads one JSON text from a file or a connection and
returns its value; \code{json_write()} writes a value as one JSON text.
}
\usage{
json_read(file)

json_write(x, file)
}
\arguments{
\item{file}{A path, or a connection. A path is read in binary mode, and a
file compressed with gzip, bzip2 or xz is decompressed as it is read. A
connection that is not open is opened (\code{"rb"} or \code{"wb"}) and
closed afterwards; an open one is used as it is and left open.}
\item{x}{The value to write; see \code{\link{json_encode}()}.}
}
\details{
\code{json_read()} parses the bytes as UTF-8, as \code{\link{json_parse}()}
does a raw vector; a UTF-8 byte order mark at the start is skipped. The
line, column and position of a parse error count from after it.

\code{json_write()} encodes first, so that a refused value never touches
the file, then writes the text and a newline. To a path it writes a
temporary file in the same folder and renames it over the target, so that
a reader sees the old file or the new one, never half of one, and a failure
leaves no temporary file. To a connection it writes as it goes.
}
\value{
\code{json_read()}: the value. \code{json_write()}: \code{file},
invisibly.
}
\section{Errors}{
A parse failure is a \code{kestle_parse_error} with the field \code{file}
(the path) added and printed first, as in \code{config.json:3:2: ...}. A
failure to open, read, create, write or rename a file is a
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
