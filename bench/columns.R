# Tables built from typed column blocks: ndjson_parse() and ndjson_read() of
# 1,000,000 flat records as a data frame on 1, 2, 4, 8 and 15 threads, wall
# time beside R's thread's CPU time (the part no worker shares), and the
# floor of that part: making the name column's 1,000,000 distinct strings
# alone. Run as `Rscript bench/columns.R [label]` with R_LIBS naming the
# kestle to measure; medians of 3, taking turns.
label <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(label)) label <- "kestle"
library(kestle)
n <- 1e6
set.seed(11)
flat <- data.frame(
  id = seq_len(n),
  name = sprintf("user%06d", sample.int(n)),
  score = round(runif(n, 0, 100), 2),
  ok = runif(n) > 0.3,
  tag = sample(c("alpha", "beta", "gamma", "delta"), n, TRUE)
)
dir <- tempfile("columns")
dir.create(dir)
path <- file.path(dir, "flat.ndjson")
ndjson_write(flat, path, threads = 1)
texts <- readLines(path)

main_cpu <- function() {
  stat <- strsplit(readLines(sprintf("/proc/self/task/%d/stat", Sys.getpid())), " ")[[1]]
  sum(as.numeric(stat[14:15])) / 100
}
timed <- function(expr) {
  invisible(gc())
  cpu <- main_cpu()
  wall <- system.time(eval(expr, globalenv()), gcFirst = FALSE)[["elapsed"]]
  c(wall = wall, cpu = main_cpu() - cpu)
}

# The floor: R's thread making the name column's strings alone.
src <- file.path(dir, "floor.c")
writeLines(c(
  "#include <R.h>", "#include <Rinternals.h>", "#include <string.h>",
  "SEXP make_strings(SEXP x) {",
  "  R_xlen_t n = XLENGTH(x); SEXP out = PROTECT(allocVector(STRSXP, n));",
  "  for (R_xlen_t i = 0; i < n; i++) { const char *s = CHAR(STRING_ELT(x, i));",
  "    char buf[64]; size_t k = strlen(s); memcpy(buf, s, k); buf[0] = 'U';",
  "    SET_STRING_ELT(out, i, mkCharLenCE(buf, (int)k, CE_UTF8)); }",
  "  UNPROTECT(1); return out; }"), src)
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", file.path(dir, "floor.so"), src),
        stdout = FALSE, stderr = FALSE)
dyn.load(file.path(dir, "floor.so"))

cases <- list()
for (th in c(1, 2, 4, 8, 15)) {
  cases[[sprintf("ndjson_parse %2d", th)]] <- bquote(ndjson_parse(texts, as = "data.frame", threads = .(th)))
  cases[[sprintf("ndjson_read  %2d", th)]] <- bquote(ndjson_read(path, as = "data.frame", threads = .(th)))
}
cases[["floor (strings)"]] <- quote(.Call("make_strings", flat$name))
runs <- lapply(seq_len(3), function(i) lapply(cases, timed))
for (name in names(cases)) {
  m <- apply(sapply(runs, `[[`, name), 1, median)
  cat(sprintf("%s | %-16s | wall %6.2f s | R's thread CPU %6.2f s\n", label, name, m[["wall"]], m[["cpu"]]))
}
