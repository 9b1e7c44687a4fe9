# Installs the benchmark's CRAN packages into bench/lib, only those missing.
lib <- file.path("bench", "lib")
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))
wanted <- c("bench", "jsonlite", "rjson", "yyjsonr", "RcppSimdJson", "data.table")
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  # The repository is the one this machine's R is set up with.
  install.packages(missing, lib = lib, Ncpus = max(1L, parallel::detectCores()))
}
still <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
