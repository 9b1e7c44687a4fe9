# Runs R code in a child Rscript with this session's library paths, after
# the shell lines in `setup` (a ulimit, say). Returns what the child printed,
# its standard error after its output.
# redirect is put after the child's command (">> log"), prefix before it (a
# tracer).
run_child <- function(code, setup = character(), user = NULL, redirect = "", prefix = "") {
  script <- tempfile("kestle-child-", tmpdir = "/tmp", fileext = ".R")
  writeLines(c("suppressMessages(library(kestle))", code), script)
  Sys.chmod(script, "0644")
  on.exit(unlink(script))
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- paste(prefix, shQuote(rscript), "--vanilla", shQuote(script), "2>&1", redirect)
  if (!is.null(user)) {
    command <- paste("setpriv --reuid", user, "--regid", user, "--clear-groups", command)
  }
  shell <- paste(c(setup, sprintf("R_LIBS=%s %s",
                                  shQuote(paste(.libPaths(), collapse = ":")), command)),
                 collapse = "; ")
  suppressWarnings(system2("bash", c("-c", shQuote(shell)), stdout = TRUE, stderr = TRUE))
}

# The class and message of the condition that the child code `expr` raises,
# printed by the child on one line, or "ok".
child_outcome <- function(expr) {
  sprintf(paste0("cat(tryCatch({%s; 'ok'}, error = function(e) ",
                 "paste(class(e)[1], conditionMessage(e))), '\\n')"), expr)
}

# The files in dir, hidden ones included.
files_in <- function(dir) {
  sort(list.files(dir, all.files = TRUE, no.. = TRUE))
}
