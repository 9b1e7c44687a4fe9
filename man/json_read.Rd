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
  bigint = c("refuse", "string", "integer64"), threads = getOption("kestle.threads"),
  at = NULL, handler = NULL, chunk_size = 10000L, n_max = Inf, skip = 0, flatten = FALSE)

json_write(x, file, pretty = FALSE, threads = getOption("kestle.threads"),
  na = c("refuse", "null"), dates = c("refuse", "iso8601"),
  factors = c("refuse", "labels"), rows = c("objects", "arrays"))
}
\arguments{
\item{file}{A path, or a connection. A file compressed with gzip, bzip2 or
xz is decompressed as it is read (told by its first bytes), with every
check of its format: a truncated or damaged file is an error, never the
text before the damage. A path ending in \code{.gz}, \code{.bz2} or
\code{.xz} is written compressed. A connection that is not open is opened
(\code{"rb"} or \code{"wb"}) and closed afterwards; an open one is used as
it is and left open. To read, an unopened \code{file()}, \code{gzfile()},
\code{bzfile()} or \code{xzfile()} is read by kestle from the file it names,
with every check a path gets (R's decompressing connections do not report a
cut or damaged stream), and parse errors name that file. A binary connection
whose bytes start with a gzip, bzip2 or xz signature (\code{url()},
\code{pipe(cmd, "rb")}, \code{rawConnection()}) is decompressed by kestle
with the same checks. What kestle cannot check is a decompressing connection
that the caller opened (\code{gzfile(path, "r")}): R gives only the text
before a cut. Text-mode connections work too (\code{stdout()},
\code{textConnection()}, \code{file(path, "r")}). JSON is UTF-8: its bytes
go through as they are, whatever \code{encoding} a connection was opened
with. A connection already read from is read on from where it stands, every
byte as it is: lines pushed back first, then a text-mode one is put back
where its lines stand, since R reads it ahead of them. One that R reads
ahead and cannot seek back (a text-mode \code{bzfile()}, \code{xzfile()},
\code{url()} or any other that cannot tell where it stands, even unread; one
opened with an \code{encoding} and read from) is refused with a \code{kestle_file_error} of code
\code{"not_seekable"}: pass the path, or the connection unopened, or open
it in binary mode. So is a text-mode one that holds a NUL byte, at which R's
text reads cut. A \code{pipe()} read in text mode after a line that ends in
a lone \code{"\\r"} has lost the byte that R's line reader took after it.}
\item{as, columns, bigint, at, flatten}{As for \code{\link{json_parse}()}.}
\item{threads}{For \code{json_read()}, as for \code{\link{json_parse}()}; for
\code{json_write()}, as for \code{\link{json_encode}()}.}
\item{handler}{\code{NULL} to read the document whole, or a function: the
array that \code{at} names (by default the document's root) is then read
element by element and handed to \code{handler} in chunks of up to
\code{chunk_size} elements (a list, or a data frame with
\code{as = "data.frame"}). Only the current chunk is kept, so an array far
larger than memory can be read, at the root or anywhere inside the
document, as the \code{"features"} of a GeoJSON FeatureCollection or the
\code{"data"} of an API dump.}
\item{chunk_size}{The most elements a chunk holds; \code{Inf} for one chunk.}
\item{n_max, skip}{With a \code{handler} only: how many elements to hand
over (\code{Inf}: all) after passing over the first \code{skip}. Elements
skipped are loaded, to find where they end, but not converted; the file
is read no further than the block that holds the last element wanted,
nothing after it loaded. The handler's count, the value
returned, leaves out the elements skipped; a refusal's \code{element}
counts them.}
\item{x}{The value to write, or a data frame; see \code{\link{json_encode}()}.}
\item{pretty}{\code{TRUE} to indent the text for people, as
\code{\link{json_encode}()} does.}
\item{na, dates, factors, rows}{For \code{json_write()}, as for \code{\link{json_encode}()}.}
}
\details{
\code{json_read()} parses the bytes as UTF-8, as \code{\link{json_parse}()}
does a raw vector; a UTF-8 byte order mark at the start is skipped. The
line, column and position of a parse error count from after it.

With a \code{handler}, each element is loaded by Jansson alone (a load
that stops after one value), with every rule of a whole read: duplicate
keys, depth and integer limits, \code{columns} and \code{bigint}; kestle
finds only the brackets, commas and whitespace between elements. A chunk's
column types follow from its own records (or \code{columns}), as in
\code{\link{ndjson_read}()}. Compressed files and connections are read as
they are without a handler; an interrupt is seen between elements. A
file's root array on more than one thread is cut into
tasks of whole elements by a reader thread, loaded by the call's workers and
converted in order on R's thread while the next are read (for a data frame
the workers make each task's columns, flattened and of a form too, as
\code{\link{ndjson_read}()} says, and no task holds records of two
chunks); anything not
plainly well-formed ends that road, and the file is read on from the first
element not handed, element by element, so chunks and refusals are one
thread's. A connection's root array on more than one thread takes the same
road, the connection read on R's thread between conversions; as it cannot
be read twice, where the road ends short the element-by-element reader
goes on from the first element not converted, with the bytes read past it
and the chunk begun. Memory
stays flat: the current chunk and a block of the input (an element larger
than a block is kept whole until it ends; blanks between elements are not
kept). A refusal is the one a whole read gives, with the same code, line,
column and byte, where the bytes before it are the same (a NUL byte that
the library drops after a number is named at once, where a whole read names
a later syntax error first). In a damaged compressed file, a refusal of
bytes that are not JSON is raised only after the rest of the stream has
passed the format's checks, so damage is a file error; elements handed
before it is found may come from the damaged part.

With a \code{handler} and \code{at}, the bytes before the array are scanned
to find it: along the pointer's steps every other value is loaded by the
library, checked and let go, and each key on the way is compared once
decoded (so \code{"fe\\u0061tures"} is \code{"features"}). After the array
the rest of each container around it, and the end of the document, are
checked the same way, duplicate keys included, in the same pass over the
file; nothing but the current chunk and a block is held. A refusal anywhere
is the whole read's, with its code and place; one outside the array counts
no \code{element}. A pointer that names nothing is refused as a whole read
refuses it (\code{"pointer_not_found"}), once the whole document has been
checked. On more than one thread, R's thread walks to the array's first
element this way, the read pipeline takes the array's elements from there
(R's thread reading the input between conversions), and where that road
ends (at the array's end, if not before) R's thread reads on, element by
element and then the rest of the document, as one thread does.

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
\code{json_read()}: the value; with a \code{handler}, the number of
elements read, invisibly. \code{json_write()}: \code{file}, invisibly.
}
\section{Errors}{
A parse failure is a \code{kestle_parse_error} with the field \code{file}
(the path) added and printed first, as in \code{config.json:3:2: ...}.
With a \code{handler}, the root (or the value \code{at} names) not being
an array is refused at its first byte (code \code{"not_an_array"}, with the
pointer as \code{path}), as are a missing or trailing comma, a cut, and
anything after the closing bracket, with the line, column and byte
(\code{position}, a double) in the whole file; a refused element is named
as in a whole read (\code{path} \code{"/12/id"}). Chunks handed before a
refusal stay handed: the fields \code{element} (the element being read,
from 1) and \code{handed} (the elements handed to the handler) say how far
the read came. A
failure to open, read, decompress, create, write, flush, close or rename a
file is a
\code{kestle_file_error} with the fields \code{message}, \code{path} and
\code{code} (\code{"not_found"}, \code{"truncated"}, ...).
See \link{kestle_error}.
}
\examples{
path <- system.file("extdata", "stations.json", package = "kestle")
stations <- json_read(path)
vapply(stations$stations, function(s) s$name, "")

out <- tempfile(fileext = ".json.gz")
json_write(stations, out) # compressed by the name's ending
identical(json_read(out), stations)
unlink(out)

tryCatch(json_read("no-such-file.json"), kestle_file_error = function(e) e$path)

# An array read element by element: only one chunk is in memory at a time.
records <- tempfile(fileext = ".json")
json_write(data.frame(id = 1:5, score = c(2, 4, 6, 8, 10)), records)
total <- 0
json_read(records, as = "data.frame", chunk_size = 2,
          handler = function(df) total <<- total + sum(df$score))
total
unlink(records)

# The array a pointer names, as in a GeoJSON FeatureCollection.
collection <- tempfile(fileext = ".geojson")
writeLines(paste0('{"type": "FeatureCollection", "features": [',
                  '{"type": "Feature", "properties": {"name": "a"}},',
                  '{"type": "Feature", "properties": {"name": "b"}}]}'), collection)
json_read(collection, at = "/features", as = "data.frame", flatten = TRUE,
          handler = function(df) print(df$properties.name))
unlink(collection)
}
\seealso{\code{\link{json_parse}}, \code{\link{json_encode}},
\code{\link{ndjson_read}} for JSON Lines}
