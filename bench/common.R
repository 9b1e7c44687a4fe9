# What both benchmark scripts share: the peers installed into bench/lib, the
# floor helper (Jansson alone, compiled by `make bench-setup`) and the
# Markdown of their tables. Sourced once floor_so is set.
out_dir <- "bench"
# Generated inputs, never kept.
work <- file.path(out_dir, "work")
dir.create(work, showWarnings = FALSE)
quick <- nzchar(Sys.getenv("KESTLE_BENCH_QUICK"))

.libPaths(c(file.path(out_dir, "lib"), .libPaths()))
suppressPackageStartupMessages({
  library(kestle)
  library(bench)
})
dyn.load(floor_so)
# The earlier tables compare one thread with the floor; threads.R compares
# thread counts.
options(kestle.threads = 1L)

# Medians of runs that take turns, each after a full collection.
medians <- function(exprs, iterations = if (quick) 2 else 5) {
  time_once <- function(name) {
    invisible(gc())
    as.numeric(bench::bench_time(eval(exprs[[name]], globalenv()))[["real"]])
  }
  times <- lapply(exprs, function(e) numeric())
  for (round in 0:iterations) {
    for (name in names(exprs)) {
      t <- tryCatch(time_once(name), error = function(e) {
        message(sprintf("  %s fails: %s", name, conditionMessage(e)))
        NA_real_
      })
      if (round > 0) times[[name]] <- c(times[[name]], t)
    }
  }
  vapply(times, median, numeric(1))
}

# n flat records (id, name, score, ok, tag), generated, never kept.
flat_records <- function(n) {
  set.seed(11)
  data.frame(
    id = seq_len(n),
    name = sprintf("user%06d", sample.int(n)),
    score = round(runif(n, 0, 100), 2),
    ok = runif(n) > 0.3,
    tag = sample(c("alpha", "beta", "gamma", "delta"), n, TRUE)
  )
}

# JSON Lines of n records, each an object of 60 to 1200 bytes found anywhere
# in three of the corpora in data_dir, drawn at random (generated, never kept).
corpus_records <- function(data_dir, n, path) {
  pool <- character()
  collect <- function(x) {
    if (!is.list(x)) return()
    if (!is.null(names(x)) && length(x)) {
      text <- json_encode(x)
      if (nchar(text, "bytes") >= 60 && nchar(text, "bytes") <= 1200) pool <<- c(pool, text)
    }
    for (v in x) collect(v)
  }
  for (corpus in c("citm_catalog", "gsoc-2018", "twitter_quoted_ids")) {
    collect(json_read(file.path(data_dir, paste0(corpus, ".json"))))
  }
  set.seed(42)
  con <- file(path, "wb")
  for (from in seq(1, n, by = 1e5)) {
    writeLines(sample(pool, min(1e5, n - from + 1), replace = TRUE), con, useBytes = TRUE)
  }
  close(con)
  path
}

md_table <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  rows <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, rows)
}
