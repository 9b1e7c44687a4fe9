# Checks: TRUE, or FALSE carrying the refusal a reader raises, found by the
# reader itself, so that a check and a read can never disagree. A file's
# records are handed on in chunks and dropped, so that a check of any size
# holds one chunk at a time.

json_validate <- function(json = NULL, file = NULL, ...) {
  one_source(json, file, "json")
  verdict(if (is.null(file)) json_parse(json, ...) else json_read(file, ...))
}

# Every refused record is found, not only the first: the check goes on
# after each, and keeps the first max_problems of them (counting them all).
ndjson_validate <- function(x = NULL, file = NULL, ..., max_problems = 1000) {
  one_source(x, file, "x")
  found <- new_problems(check_max_problems(max_problems))
  if (flattened(...)) {
    # A flattened name is checked against the names of every record before
    # it, so the check is the whole read's, which stops at its first refusal.
    v <- verdict(if (is.null(file)) ndjson_parse(x, ...)
                 else ndjson_read(file, handler = check_only, progress = FALSE, ...))
    if (!isTRUE(v)) {
      e <- attr(v, "error")
      add_problem(found, e, if (is.null(e$record)) e$index else e$record)
    }
  } else if (is.null(file)) {
    check_texts(x, found, ...)
  } else {
    check_lines_of(file, found, ...)
  }
  problems_verdict(found)
}

flattened <- function(..., flatten = FALSE) isTRUE(flatten)

check_max_problems <- function(max_problems) {
  if (!is.numeric(max_problems) || length(max_problems) != 1L || is.na(max_problems) ||
      max_problems < 0 || (is.finite(max_problems) && max_problems != round(max_problems))) {
    stop("`max_problems` must be a whole number, 0 or more (Inf for all)", call. = FALSE)
  }
  as.double(max_problems)
}

new_problems <- function(max_problems) {
  found <- new.env(parent = emptyenv())
  found$max <- max_problems
  found$total <- 0
  found$first <- NULL
  found$rows <- list()
  found
}

# A refusal's row: its record (or element) and where in it the library stopped.
add_problem <- function(found, e, number) {
  found$total <- found$total + 1
  if (is.null(found$first)) found$first <- e
  if (isTRUE(found$keep)) found$conditions[[length(found$conditions) + 1L]] <- e
  if (found$total > found$max) return()
  field <- function(x, na) if (is.null(x) || length(x) != 1L) na else x
  found$rows[[length(found$rows) + 1L]] <- list(
    record = number, code = field(e$code, NA_character_),
    message = field(e$message, NA_character_), line = as.integer(field(e$line, NA_integer_)),
    column = as.integer(field(e$column, NA_integer_)),
    position = as.integer(field(e$position, NA_integer_)), path = field(e$path, NA_character_))
}

problems_verdict <- function(found) {
  if (found$total == 0) return(TRUE)
  rows <- found$rows
  column <- function(name, empty) {
    if (length(rows)) vapply(rows, function(r) r[[name]], empty[NA_integer_]) else empty
  }
  record <- as.double(column("record", double()))
  if (all(record <= .Machine$integer.max)) record <- as.integer(record)
  problems <- data.frame(record = record, code = column("code", character()),
                         message = column("message", character()), line = column("line", integer()),
                         column = column("column", integer()),
                         position = column("position", integer()), path = column("path", character()),
                         stringsAsFactors = FALSE)
  total <- found$total
  if (total <= .Machine$integer.max) total <- as.integer(total)
  structure(FALSE, error = found$first, problems = problems, total = total)
}

# Texts are parsed a window at a time; after a refusal the next window
# starts at the text after it, so that each text is read about once
# however many are refused. A window of a list read that is refused is
# halved by native reads alone down to a few texts, which the reader then
# reads one by one to find the refused one: the reader's own search goes
# through R a text at a time, which over a large window costs more than
# all the native reads.
check_texts <- function(x, found, ..., n_max = Inf, skip = 0) {
  skip <- check_skip(skip)
  x <- records_window(x, check_n_max(n_max), skip)
  n <- length(x)
  from <- 1L
  size <- 1024L
  # The arguments are checked once, by the reader itself.
  ndjson_parse(x[0], ...)
  probe <- texts_probe(...)
  while (from <= n) {
    to <- min(n, from + size - 1L)
    window <- x[from:to]
    if (!is.null(probe) && length(window) > 64L) {
      if (probe(window)) {
        from <- to + 1L
        size <- min(65536L, 2L * size)
      } else {
        size <- length(window) %/% 2L
      }
      next
    }
    e <- tryCatch({
      ndjson_parse(window, ...)
      NULL
    }, kestle_parse_error = function(e) e)
    if (is.null(e)) {
      from <- to + 1L
      size <- min(65536L, 2L * size)
      next
    }
    at <- e$index
    e$index <- from - 1L + at + skip
    add_problem(found, e, e$index)
    from <- from + at
    size <- 64L
  }
}

# For a list read: a function that says whether texts are all read by one
# native call, without the search for the refused one. (A table's reader
# names the refused text itself: NULL.)
texts_probe <- function(as = "list", columns = NULL, bigint = c("refuse", "string", "integer64"),
                        threads = getOption("kestle.threads"), at = NULL, flatten = FALSE,
                        na = "refuse", ...) {
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  if (options$table) return(NULL)
  function(x) {
    if (identical(na, "null")) x <- x[!missing_texts(x)]
    tryCatch({
      .Call(ks_parse_each, x, options$bigint, options$threads, options$at)
      TRUE
    }, kestle_error = function(e) FALSE)
  }
}

# The lines of a file or connection: on threads by the read pipeline, as
# a list or a table read, which gives each refusal and goes on; else a read block
# at a time: a block the reader takes whole costs one native call; one it
# refuses is checked a line at a time, as texts are, and each refused line
# is named as the reader names it.
check_lines_of <- function(file, found, as = c("list", "data.frame"), columns = NULL,
                           bigint = c("refuse", "string", "integer64"), range = NULL,
                           threads = getOption("kestle.threads"), at = NULL, n_max = Inf,
                           skip = 0, flatten = FALSE, chunk_size = 10000L, progress = FALSE) {
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  check_chunk_size(chunk_size)
  n_max <- check_n_max(n_max)
  skip <- check_skip(skip)
  input <- open_lines(file, range)
  on.exit(close_input(input))
  if (!options$table && options$threads > 1L) {
    # The workers load the lines; R's thread converts each, so that a
    # refusal of its value is found as a read finds it.
    pipeline_lines(input, options, skip, n_max, NULL, function(records, position) NULL,
                   function(e) add_problem(found, e, e$record))
    return(invisible())
  }
  if (options$table && options$threads > 1L) {
    # As a read's pipeline adds them, each chunk's rows dropped once made.
    pipeline_table(input, options, skip, n_max, 10000, new_table(options),
                   function(records) new_table(options), function(records, position) NULL,
                   function(e) add_problem(found, e, e$record))
    return(invisible())
  }
  records <- skip
  each_block(input, function(head, block, last, block_start) {
    if (records >= skip + n_max) return(TRUE)
    size <- lines_size(block, last, skip + n_max - records)
    n <- tryCatch(block_records(head, block, size, options), kestle_parse_error = function(e) NULL)
    if (is.null(n)) {
      n <- check_block(c(head, block[seq_len(size)]), records, input, block_start - length(head),
                       options, found)
    }
    records <<- records + n
    records >= skip + n_max
  }, skip)
  invisible()
}

# The records of a block of lines as the reader reads them; their number.
block_records <- function(head, block, size, options) {
  if (!options$table) {
    return(length(.Call(ks_parse_lines, head, block, size, options$bigint, options$threads,
                        options$at)))
  }
  builder <- new_table(options)
  from <- 0
  repeat {
    from <- .Call(ks_table_lines, builder, if (from == 0) head else raw(), block, c(from, size),
                  2^30, options$bigint, options$threads, options$at)
    if (from >= size) break
  }
  table_rows(builder)
}

# The lines of a block one by one, as texts; returns their number.
check_block <- function(bytes, before, input, bytes_start, options, found) {
  newline <- as.raw(10L)
  ends <- which(bytes == newline)
  if (length(bytes) && bytes[[length(bytes)]] != newline) ends <- c(ends, length(bytes) + 1L)
  starts <- c(1L, ends[-length(ends)] + 1L)
  # "\r\n" ends a line as "\n" does.
  stops <- ends - 1L
  cr <- stops >= starts & bytes[pmax(stops, 1L)] == as.raw(13L)
  stops[cr] <- stops[cr] - 1L
  lines <- lapply(seq_along(starts), function(i) bytes[seq_len(stops[[i]] - starts[[i]] + 1L) + starts[[i]] - 1L])
  texts <- new_problems(Inf)
  texts$keep <- TRUE
  check_texts(lines, texts, as = if (options$table) "data.frame" else "list",
              columns = options$columns, bigint = c("refuse", "string", "integer64")[options$bigint + 1L],
              threads = options$threads, at = options$at)
  for (row in seq_along(texts$rows)) {
    i <- texts$rows[[row]]$record
    e <- texts$conditions[[row]]
    e$index <- NULL
    e$record <- before + i
    if (blank_line(e, lines[[i]])) e$blank <- TRUE
    if (!is.na(input$path)) e$file <- input$path
    if (!is.null(input$window)) e$offset <- input$window[[1L]] + bytes_start + starts[[i]] - 1
    add_problem(found, e, e$record)
  }
  length(starts)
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
