# A root array of 1,000,000 flat records (as threads.R makes them) streamed
# from a file through a handler, in chunks of 10,000, as lists and as data
# frames, at 1, 2 and 4 threads: medians of 3 wall times, taking turns.
# Rscript bench/array_stream.R [lib] [connection]: the kestle installed in
# lib (default, or "": the library paths as they stand); with
# "connection", the file is read through file(path, "rb"), which R's
# thread reads.
args <- commandArgs(TRUE)
if (length(args) && nzchar(args[[1]])) .libPaths(c(args[[1]], .libPaths()))
through <- if (length(args) > 1L && args[[2]] == "connection") function(path) file(path, "rb") else identity
library(kestle)
flat_records <- function(n) {
  set.seed(11)
  data.frame(id = seq_len(n), name = sprintf("user%06d", sample.int(n)),
             score = round(runif(n, 0, 100), 2), ok = runif(n) > 0.3,
             tag = sample(c("alpha", "beta", "gamma", "delta"), n, TRUE))
}
path <- tempfile(fileext = ".json")
json_write(flat_records(1e6), path)
cases <- expand.grid(as = c("list", "data.frame"), threads = c(1L, 2L, 4L), stringsAsFactors = FALSE)
times <- matrix(NA_real_, nrow(cases), 3)
for (round in 1:3) {
  for (i in seq_len(nrow(cases))) {
    invisible(gc())
    input <- through(path)
    times[i, round] <- system.time(json_read(input, as = cases$as[[i]], threads = cases$threads[[i]],
                                             handler = function(x) NULL, chunk_size = 10000))[["elapsed"]]
    if (inherits(input, "connection")) close(input)
  }
}
cases$seconds <- apply(times, 1, median)
print(cases, row.names = FALSE)
unlink(path)
