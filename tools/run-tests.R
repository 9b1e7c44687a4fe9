# Runs the testthat suite against the installed package and closes with one
# line that counts the tests: "tests: N passed, N failed, N skipped".
library(testthat)
library(kestle)

# The whole suite: tests that CRAN's checks leave out (more threads than
# CRAN's two) run here.
Sys.setenv(NOT_CRAN = "true")

# Each file's line ends with its time as it finishes, so that a run cut
# short still says where its time went.
TimedReporter <- R6::R6Class("TimedReporter", inherit = SummaryReporter, public = list(
  started = 0,
  start_context = function(context) {
    self$started <- proc.time()[["elapsed"]]
    super$start_context(context)
  },
  end_context = function(context) {
    self$cat_tight(sprintf(" %.0f s", proc.time()[["elapsed"]] - self$started))
    super$end_context(context)
  }
))

results <- as.data.frame(test_dir(
  "tests/testthat",
  package = "kestle",
  load_package = "installed",
  reporter = TimedReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
# A refusal leaves its partial tree with a holder that R's collector frees;
# a last collection runs those finalizers, so that what valgrind still finds
# at exit is what nothing would have freed.
invisible(gc())
# Where the time goes, file by file: the instrumented runs (memcheck,
# sanitizers) have to fit CI's budget.
per_file <- sort(tapply(results$real, results$file, sum), decreasing = TRUE)
cat(sprintf("%-28s %8.1f s\n", names(per_file), per_file), sep = "")
slowest <- head(results[order(-results$real), c("file", "test", "real")], 8)
cat(sprintf("%8.1f s  %s: %s\n", slowest$real, slowest$file, substr(slowest$test, 1, 70)), sep = "")
failed <- results$failed > 0 | results$error
skipped <- !failed & results$skipped
cat(sprintf(
  "tests: %d passed, %d failed, %d skipped\n",
  sum(!failed & !skipped), sum(failed), sum(skipped)
))
quit(status = if (any(failed)) 1L else 0L)
