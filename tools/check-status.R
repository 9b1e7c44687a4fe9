# Reads R CMD check's log and fails on any ERROR or WARNING, and on any NOTE
# from a check not named on the command line (the checks that need the
# internet, which this machine may not reach).
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[[1]])
allowed <- args[-1]
starts <- grep("^\\* ", log)
blocks <- split(log, findInterval(seq_along(log), starts))
bad <- character()
for (block in blocks) {
  status <- regmatches(block, regexpr("(NOTE|WARNING|ERROR)$", block))
  if (length(status) == 0L || startsWith(block[[1]], "Status:")) next
  name <- sub("^\\* checking (.*) \\.\\.\\..*$", "\\1", block[[1]])
  if (all(status == "NOTE") && name %in% allowed) {
    cat(sprintf("allowed NOTE (needs the internet): %s\n", name))
    next
  }
  bad <- c(bad, block)
}
if (length(bad)) {
  cat("R CMD check found problems:\n", paste(bad, collapse = "\n"), "\n", sep = "")
  quit(status = 1L)
}
cat("R CMD check: no ERROR, WARNING or NOTE beyond the allowed ones\n")
