# One JSON document: text to value and back, from and to files and
# connections. The conversions themselves are the native routines'.

# One document is loaded by one thread (Jansson loads one text on one);
# `threads` is taken, and checked, as every reader takes it.
json_parse <- function(json, as = c("list", "data.frame"), columns = NULL,
                       bigint = c("refuse", "string", "integer64"),
                       threads = getOption("kestle.threads"), at = NULL) {
  if (missing(as) && missing(columns) && missing(bigint) && missing(threads) && is.null(at)) {
    return(.Call(ks_parse, json))
  }
  options <- reader_options(as, columns, bigint, threads, at)
  if (options$table) return(parse_table(json, options))
  parse_one(json, options)
}

json_encode <- function(x, pretty = FALSE, threads = getOption("kestle.threads")) {
  if (!isTRUE(pretty) && !isFALSE(pretty)) stop("`pretty` must be TRUE or FALSE", call. = FALSE)
  threads <- check_threads(threads)
  if (is.data.frame(x)) return(encode_table(x, if (pretty) 3L else 0L, threads = threads))
  .Call(ks_encode_document, x, pretty)
}

json_read <- function(file, as = c("list", "data.frame"), columns = NULL,
                      bigint = c("refuse", "string", "integer64"),
                      threads = getOption("kestle.threads"), at = NULL, handler = NULL,
                      chunk_size = 10000L) {
  options <- reader_options(as, columns, bigint, threads, at)
  check_handler(handler)
  chunk_size <- check_chunk_size(chunk_size)
  if (!is.null(handler) && !is.null(at) && !identical(at, "")) {
    stop(paste("`at` names a part of a document read whole; with a `handler` the root array",
               "is read element by element"), call. = FALSE)
  }
  input <- open_input(file)
  on.exit(close_input(input))
  if (!is.null(handler)) return(array_reader(input, handler, chunk_size, options))
  bytes <- skip_bom(read_all(input))
  if (length(bytes) == 0L) stop_empty(input)
  with_fields(
    if (options$table) parse_table(bytes, options) else parse_one(bytes, options),
    "kestle_parse_error", file = input$path)
}

# An input with no bytes at all (a byte order mark aside) holds no document.
stop_empty <- function(input) {
  stop_parse_error(sprintf("the %s is empty: a JSON document holds one value",
                           if (is.na(input$path)) "input" else "file"),
                   "premature_end_of_input", 0L, file = input$path)
}

json_write <- function(x, file, pretty = FALSE, threads = getOption("kestle.threads")) {
  check_file(file)
  # Encoded first, so that a refused value never touches the file. A
  # connection that was left for kestle to open is kestle's to close, even
  # when it is never opened.
  unopened <- inherits(file, "connection") && !isOpen(file)
  text <- withCallingHandlers(json_encode(x, pretty, threads), error = function(e) if (unopened) close(file))
  write_output(file, function(put) put(text))
  invisible(file)
}
