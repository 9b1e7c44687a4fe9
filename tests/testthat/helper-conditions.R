# The condition that `expr` signals, checked to be of `class`.
expect_condition_of <- function(expr, class) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = identity)
  if (is.null(err)) {
    testthat::fail(sprintf("no error; expected a condition of class %s", class))
    return(invisible(NULL))
  }
  testthat::expect_s3_class(err, class)
  invisible(err)
}

# Checks every field of a parse-error condition. `case` is a list with the
# expected code and, where given, message, line, column, position and path;
# fields not given must be NA (the default for a failure with no position).
expect_parse_failure <- function(json, case, info = NULL) {
  err <- expect_condition_of(json_parse(json), "kestle_parse_error")
  if (is.null(err)) return(invisible(NULL))
  testthat::expect_named(unclass(err),
    c("message", "call", "line", "column", "position", "code", "path"), info = info)
  testthat::expect_identical(err$code, case$code, info = info)
  if (!is.null(case$message)) testthat::expect_identical(err$message, case$message, info = info)
  for (field in c("line", "column", "position")) {
    want <- if (is.null(case[[field]])) NA_integer_ else as.integer(case[[field]])
    testthat::expect_identical(err[[field]], want, info = paste(info, field))
  }
  want_path <- if (is.null(case$path)) NA_character_ else case$path
  testthat::expect_identical(err$path, want_path, info = info)
  testthat::expect_null(err$call, info = info)
  invisible(err)
}

# The message is the exact text; path, where given, the refused value's
# JSON Pointer.
expect_encode_failure <- function(x, message, info = NULL, path = NULL) {
  err <- expect_condition_of(json_encode(x), "kestle_encode_error")
  if (is.null(err)) return(invisible(NULL))
  testthat::expect_named(unclass(err), c("message", "call", "path", "value_class"), info = info)
  testthat::expect_identical(err$message, message, info = info)
  if (!is.null(path)) testthat::expect_identical(err$path, path, info = info)
  testthat::expect_null(err$call, info = info)
  invisible(err)
}

# A chain of n lists, each the only element of the one before.
nested_lists <- function(n, innermost = list()) {
  x <- innermost
  for (i in seq_len(n)) x <- list(x)
  x
}

# How many lists are nested around the innermost non-list value.
list_depth <- function(x) {
  depth <- 0L
  while (is.list(x)) {
    depth <- depth + 1L
    if (length(x) == 0L) break
    x <- x[[1L]]
  }
  depth
}

