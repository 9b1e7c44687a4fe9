# Reads a valgrind log and fails when a block that Jansson or kestle itself
# allocated is still there at exit, in any leak kind. R keeps most of its own
# heap until the end, so blocks that R allocated (even when kestle asked R for
# them) are left to R.
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[[1]])
body <- sub("^==[0-9]+== ?", "", lines)

summary <- grep("ERROR SUMMARY:", body, value = TRUE)
if (length(summary) == 0L) {
  # valgrind gave up (unreadable debug information, a crash): nothing was checked.
  writeLines(tail(lines, 20))
  stop("valgrind did not finish: no ERROR SUMMARY in ", args[[1]], call. = FALSE)
}
errors <- as.integer(gsub(",", "", sub(".*ERROR SUMMARY: ([0-9,]+) errors.*", "\\1", summary)))
starts <- grep("are (definitely lost|indirectly lost|possibly lost|still reachable) in loss record",
               body)
# Each record ends before the first blank line after its start: found for
# all at once, since a log of the whole suite holds thousands of records.
blanks <- which(body == "")
next_blank <- blanks[findInterval(starts, blanks) + 1L]
ends <- ifelse(is.na(next_blank), length(body), next_blank - 1L)

allocator <- "vgpreload_memcheck|(malloc|calloc|realloc|memalign|operator new)"
ours <- "\\((conditions|encode|files|holder|init|parse|text)\\.cpp:[0-9]+\\)|connections\\.c:|kestle\\.so"
flagged <- character()
for (i in seq_along(starts)) {
  frames <- body[(starts[i] + 1L):ends[i]]
  frames <- frames[grepl("^ *(at|by) 0x", frames)]
  callers <- frames[!grepl(allocator, frames)]
  if (any(grepl("libjansson", frames)) || (length(callers) && grepl(ours, callers[1]))) {
    flagged <- c(flagged, body[starts[i]:ends[i]])
  }
}

blocks <- length(grep("in loss record", flagged))
cat(sprintf("valgrind: %d errors, %d loss records of kestle or Jansson\n",
            sum(errors), blocks))
if (blocks) writeLines(head(flagged, 200))
quit(status = if (sum(errors) > 0 || blocks > 0) 1L else 0L)
