# One JSON document: text to value and back, from and to files and
# connections. The conversions themselves are the native routines'.

# A document whose root is an array of some size is split among the
# threads, each element loaded by a worker; anything else is loaded whole
# by one thread. The default call takes the shortest road R allows.
json_parse <- function(json, as = c("list", "data.frame"), columns = NULL,
                       bigint = c("refuse", "string", "integer64"),
                       threads = getOption("kestle.threads"), at = NULL, flatten = FALSE) {
  if (missing(as) && missing(columns) && missing(bigint) && is.null(at) && isFALSE(flatten)) {
    return(.Call(ks_parse_document, json, 0L, check_threads(threads), NULL))
  }
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  if (options$table) return(parse_table(json, options))
  parse_document(json, options)
}

json_encode <- function(x, pretty = FALSE, threads = getOption("kestle.threads"),
                        na = c("refuse", "null"), dates = c("refuse", "iso8601"),
                        factors = c("refuse", "labels"), rows = c("objects", "arrays")) {
  if (!isTRUE(pretty) && !isFALSE(pretty)) stop("`pretty` must be TRUE or FALSE", call. = FALSE)
  threads <- check_threads(threads, write_ceiling)
  arrays <- rows_as_arrays(rows, x)
  x <- explicit(x, write_options(na, dates, factors))
  if (is.data.frame(x)) {
    return(encode_table(x, if (pretty) 3L else 0L, threads = threads, arrays = arrays))
  }
  .Call(ks_encode_document, x, pretty)
}

json_read <- function(file, as = c("list", "data.frame"), columns = NULL,
                      bigint = c("refuse", "string", "integer64"),
                      threads = getOption("kestle.threads"), at = NULL, handler = NULL,
                      chunk_size = 10000L, n_max = Inf, skip = 0, flatten = FALSE) {
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  check_handler(handler)
  chunk_size <- check_chunk_size(chunk_size)
  n_max <- check_n_max(n_max)
  skip <- check_skip(skip)
  if (is.null(handler) && (skip > 0 || is.finite(n_max))) {
    stop("`n_max` and `skip` count the elements of an array read through a `handler`",
         call. = FALSE)
  }
  if (!is.null(handler) && !is.null(at) && !identical(at, "")) {
    stop(paste("`at` names a part of a document read whole; with a `handler` the root array",
               "is read element by element"), call. = FALSE)
  }
  input <- open_input(file)
  on.exit(close_input(input))
  if (!is.null(handler)) return(array_reader(input, handler, chunk_size, options, skip, n_max))
  bytes <- skip_bom(read_all(input))
  if (length(bytes) == 0L) stop_empty(input)
  with_fields(
    if (options$table) parse_table(bytes, options) else parse_document(bytes, options),
    "kestle_parse_error", file = input$path)
}

# An input with no bytes at all (a byte order mark aside) holds no document.
stop_empty <- function(input) {
  stop_parse_error(sprintf("the %s is empty: a JSON document holds one value",
                           if (is.na(input$path)) "input" else "file"),
                   "premature_end_of_input", 0L, file = input$path)
}

json_write <- function(x, file, pretty = FALSE, threads = getOption("kestle.threads"),
                       na = c("refuse", "null"), dates = c("refuse", "iso8601"),
                       factors = c("refuse", "labels"), rows = c("objects", "arrays")) {
  check_file(file)
  # Encoded first, so that a refused value never touches the file. A
  # connection that was left for kestle to open is kestle's to close, even
  # when it is never opened.
  unopened <- inherits(file, "connection") && !isOpen(file)
  text <- withCallingHandlers(json_encode(x, pretty, threads, na, dates, factors, rows),
                              error = function(e) if (unopened) close(file))
  write_output(file, function(put) put(text))
  invisible(file)
}
