# What both benchmark scripts share: the peers installed into bench/lib, the
# floor helper (Jansson alone, compiled by `make bench-setup`) and the
# Markdown of their tables. Sourced once floor_so is set.
out_dir <- "bench"
quick <- nzchar(Sys.getenv("KESTLE_BENCH_QUICK"))

.libPaths(c(file.path(out_dir, "lib"), .libPaths()))
suppressPackageStartupMessages({
  library(kestle)
  library(bench)
})
dyn.load(floor_so)

md_table <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  rows <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, rows)
}
