# Checks: TRUE, or FALSE carrying the refusal a reader raises, found by the
# reader itself, so that a check and a read can never disagree. A file's
# records are handed on in chunks and dropped, so that a check of any size
# holds one chunk at a time.

json_validate <- function(json = NULL, file = NULL, ...) {
  one_source(json, file, "json")
  verdict(if (is.null(file)) json_parse(json, ...) else json_read(file, ...))
}

ndjson_validate <- function(x = NULL, file = NULL, ...) {
  one_source(x, file, "x")
  verdict(if (is.null(file)) ndjson_parse(x, ...)
          else ndjson_read(file, handler = check_only, progress = FALSE, ...))
}

# The handler of a check, which keeps nothing. The table reader knows it:
# a check's verdict is that of the whole table, not of each chunk alone.
check_only <- function(records) NULL

one_source <- function(text, file, name) {
  if (is.null(text) == is.null(file)) {
    stop(sprintf("give either `%s` (text or raw vectors) or `file` (a path or a connection)", name),
         call. = FALSE)
  }
}

# Only a refusal of the JSON is a verdict: a file that cannot be read, or a
# wrong argument, is an error as it is for a reader.
verdict <- function(expr) {
  tryCatch({
    force(expr)
    TRUE
  }, kestle_parse_error = function(e) structure(FALSE, error = e))
}
