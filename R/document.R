# One JSON document: text to value and back, from and to files and
# connections. The conversions themselves are the native routines'.

# A document whose root is an array of some size is split among the
# threads, each element loaded by a worker; anything else is loaded whole
# by one thread. The default call takes the shortest road R allows.
json_parse <- function(json, as = c("list", "data.frame"), columns = NULL,
                       bigint = c("refuse", "string", "integer64"),
                       threads = getOption("kestle.threads"), at = NULL, flatten = FALSE) {
  # Only primitives on the way: a small text costs little more than its
  # parse. The machine's cores are counted only for a text large enough to
  # be split.
  if (missing(as) && missing(columns) && missing(bigint) && missing(at) && missing(flatten) &&
      !large_text(json)) {
    threads <- if (is.null(threads)) machine_read_threads else check_threads(threads)
    # A text that opens an object or an array names no file: the shortest
    # road takes no handler to look for one.
    if (is.character(json) && length(json) == 1L && !is.na(json) &&
        (startsWith(json, "{") || startsWith(json, "["))) {
      return(.Call(ks_parse_document, json, 0L, threads, NULL))
    }
    return(naming_file(.Call(ks_parse_document, json, 0L, threads, NULL), json))
  }
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  if (large_text(json) && options$threads > 1L && reads_root(options) && !options$table) {
    # Cut on the read pipeline's reader thread while the workers load: the
    # text is not scanned whole on R's thread before any worker starts.
    value <- pipeline_document(list2env(list(kind = "memory", con = json, in_handler = FALSE)), options)
    if (!is.null(value)) return(value)
  }
  naming_file(if (options$table) parse_table(json, options) else parse_document(json, options),
              json)
}

# A text (one string or a raw vector) large enough that its root array would
# be split among workers (see ks_split_least).
large_text <- function(json) {
  size <- if (is.raw(json)) length(json)
          else if (is.character(json) && length(json) == 1L && !is.na(json)) nchar(json, "bytes")
          else 0
  size >= split_bytes()
}

# The size from which a root array is split; an option only so that small
# inputs can show the road's every turn.
split_bytes <- function() getOption("kestle.split_bytes", 1048576)

# Whether the root is read, no part of it named by `at`.
reads_root <- function(options) is.null(options$at) || identical(options$at, "")

json_encode <- function(x, pretty = FALSE, threads = getOption("kestle.threads"),
                        na = c("refuse", "null"), dates = c("refuse", "iso8601"),
                        factors = c("refuse", "labels"), rows = c("objects", "arrays")) {
  if (!isTRUE(pretty) && !isFALSE(pretty)) stop("`pretty` must be TRUE or FALSE", call. = FALSE)
  threads <- check_threads(threads, write_ceiling)
  arrays <- rows_as_arrays(rows, x)
  opts <- write_options(na, dates, factors)
  x <- explicit(x, opts)
  date_refusals(
    if (is.data.frame(x)) encode_table(x, if (pretty) 3L else 0L, threads = threads, arrays = arrays)
    else .Call(ks_encode_document, x, pretty),
    opts)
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
  input <- open_input(file)
  on.exit(close_input(input))
  if (!is.null(handler)) return(array_reader(input, handler, chunk_size, options, skip, n_max))
  whole <- input
  if (splits_on_pipeline(input, options)) {
    # Opened before the first read, so that a second read is of the same
    # file, as array_reader does.
    again <- open_input(input$path)
    on.exit(close_input(again), add = TRUE)
    value <- pipeline_document(input, options)
    if (!is.null(value)) return(value)
    # The road ended short: the document is read again whole, which gives
    # what it gives today, every refusal as it raises it.
    whole <- again
  }
  bytes <- skip_bom(read_all(whole))
  if (length(bytes) == 0L) stop_empty(whole)
  with_fields(
    if (options$table) parse_table(bytes, options) else parse_document(bytes, options),
    "kestle_parse_error", file = whole$path)
}

# Whether a file's root array is read by the read pipeline, so that reading,
# decompressing, cutting and loading overlap: a regular file large enough
# that a document in memory would be split among workers (see
# ks_split_least), more than one thread, and no `at` naming a part. Only a
# regular file can be read twice, and only a plain one tells the size of
# its text; a compressed one is judged by its size on disk, which its text
# passes at any ratio JSON compresses by (a FIFO or a device has none).
#
# A table keeps the split: cut first, its count of rows is known and its
# columns are made once, where the pipeline grows them as elements come, and
# each growth of a long column made R collect over every string made so far
# (one read of a million records in a fresh session: 2.1 s against 1.5 s,
# the collector 1.1 s against 0.3 s).
splits_on_pipeline <- function(input, options) {
  if (options$table || input$kind != "file" || options$threads <= 1L || !reads_root(options)) return(FALSE)
  size <- input_size(input)
  if (is.na(size)) {
    stored <- file.info(input$path, extra_cols = FALSE)$size
    if (!isTRUE(stored > 0)) return(FALSE)
    size <- compressed_ratio * stored
  }
  size >= split_bytes()
}

# Text that JSON's compressors shrink at least this many times: JSON
# compresses by five to twenty.
compressed_ratio <- 4

# The whole of a root array (a file's, or a text's) through the read
# pipeline, as one list (one chunk that never fills); NULL where the road
# ended short of the array's end, or found no element, for the caller to
# read the document again whole.
pipeline_document <- function(input, options) {
  value <- NULL
  handed <- pipeline_array(input, function(chunk) value <<- chunk, Inf, options, 0, Inf)
  if (is.na(handed)) NULL else value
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
