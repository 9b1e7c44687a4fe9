\name{ndjson_ranges}
\alias{ndjson_ranges}
\title{Cut a JSON Lines file into byte ranges for workers}
\description{
\code{ndjson_ranges()} cuts a plain JSON Lines file into at most \code{n}
ranges of about equal size, each starting at a line, that together cover
the file; \code{\link{ndjson_read}(file, range = )} reads one of them.
Workers of any engine (forked, socket clusters on other hosts, schedulers)
can each read their own range of a file on shared storage.
}
\usage{
ndjson_ranges(file, n)
}
\arguments{
\item{file}{The path of a plain (not compressed) file.}
\item{n}{The number of ranges wanted; fewer come back when the file has
fewer lines.}
}
\details{
Only the bytes around each cut are read: each cut at a multiple of the
file's size divided by \code{n} moves to the next line start.
}
\value{
A data frame with the columns \code{start} and \code{end} (byte offsets,
\code{end} exclusive), one row per range.
}
\examples{
path <- tempfile(fileext = ".ndjson")
ndjson_write(lapply(1:1000, function(i) list(id = i)), path)
ranges <- ndjson_ranges(path, 2)
ranges
sums <- lapply(seq_len(nrow(ranges)), function(k) {
  total <- 0
  ndjson_read(path, range = c(ranges$start[k], ranges$end[k]), as = "data.frame",
              handler = function(df) total <<- total + sum(df$id))
  total
})
Reduce(`+`, sums)
}
\seealso{\code{\link{ndjson_read}}}
