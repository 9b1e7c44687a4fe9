# Record streams: one JSON text per element of a vector, or per line of JSON
# Lines. Each record goes through the same routines as one document; a
# failure is that record's condition with its place in the stream added.

ndjson_parse <- function(x, as = c("list", "data.frame"), columns = NULL,
                         bigint = c("refuse", "string", "integer64"),
                         threads = getOption("kestle.threads"), at = NULL, n_max = Inf,
                         skip = 0, flatten = FALSE, na = c("refuse", "null")) {
  if (!is.character(x) && !(is.list(x) && !is.object(x))) {
    stop("`x` must be a character vector or a list of raw vectors", call. = FALSE)
  }
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  na <- match.arg(na, c("refuse", "null"))
  skip <- check_skip(skip)
  x <- records_window(x, check_n_max(n_max), skip)
  # A refusal names the text by its place in the whole vector.
  withCallingHandlers({
    if (na == "null" && any(missing <- missing_texts(x))) return(parse_with_missing(x, missing, options))
    if (options$table) return(parse_table_each(x, options))
    out <- native_or_slow(.Call(ks_parse_each, x, options$bigint, options$threads, options$at),
                          parse_elements(x, options))
    names(out) <- names(x)
    out
  }, kestle_parse_error = function(e) {
    if (!is.numeric(e$index)) return()
    path <- file_named(x[[e$index]])
    if (!is.null(path)) e$named_file <- path
    e$index <- e$index + skip
    if (skip > 0 || !is.null(path)) stop(e)
  })
}

# The elements that are NA: a missing string, or NA in a list of texts.
missing_texts <- function(x) {
  if (is.character(x)) return(is.na(x))
  vapply(x, function(e) is.atomic(e) && !is.raw(e) && length(e) == 1L && is.na(e), NA)
}

# Texts some of which are missing, each of those read as JSON null reads:
# NULL in a list, a row of missing values in a table. Only the others are
# parsed; a refusal names its text's place among all of them.
parse_with_missing <- function(x, missing, options) {
  keep <- which(!missing)
  read <- withCallingHandlers(
    if (options$table) parse_table_each(x[keep], options) else parse_elements_fast(x[keep], options),
    kestle_parse_error = function(e) {
      e$index <- keep[[e$index]]
      stop(e)
    })
  if (!options$table) {
    out <- vector("list", length(x))
    out[keep] <- read
    names(out) <- names(x)
    return(out)
  }
  rows <- rep(NA_integer_, length(x))
  rows[keep] <- seq_along(keep)
  out <- read[rows, , drop = FALSE]
  attr(out, "row.names") <- .set_row_names(length(x))
  out
}

parse_elements_fast <- function(x, options) {
  native_or_slow(.Call(ks_parse_each, x, options$bigint, options$threads, options$at),
                 parse_elements(x, options))
}

# All elements go through one native call; only when it refuses one does the
# slow road go element by element, to raise that refusal with its place.
# Both arguments are evaluated only as needed.
native_or_slow <- function(native, slow) {
  out <- tryCatch(native, kestle_error = function(e) NULL)
  if (is.null(out)) slow else out
}

# One text as the list readers read it.
parse_one <- function(text, options) {
  .Call(ks_parse_each, list(text), options$bigint, 1L, options$at)[[1L]]
}

# One document, its root array split among the threads when that pays.
parse_document <- function(text, options) {
  .Call(ks_parse_document, text, options$bigint, options$threads, options$at)
}

parse_elements <- function(x, options) {
  out <- vector("list", length(x))
  i <- 0L
  withCallingHandlers(
    for (i in seq_along(x)) out[i] <- list(parse_one(x[[i]], options)),
    kestle_parse_error = function(e) {
      e$index <- i
      stop(e)
    }
  )
  out
}

ndjson_encode <- function(x, threads = getOption("kestle.threads"), na = c("refuse", "null"),
                          dates = c("refuse", "iso8601"), factors = c("refuse", "labels"),
                          rows = c("objects", "arrays")) {
  threads <- record_threads(x, threads)
  opts <- write_options(na, dates, factors)
  arrays <- rows_as_arrays(rows, x)
  if (is.data.frame(x)) {
    return(date_refusals(
      encode_table(explicit(x, opts), 2L, field = "index", threads = threads, arrays = arrays),
      opts))
  }
  check_records(x)
  x <- explicit(x, opts)
  out <- date_refusals(native_or_slow(.Call(ks_encode_each, unclass_list(x), threads),
                                      encode_elements(x, seq_along(x), "index")),
                       opts)
  names(out) <- names(x)
  out
}

# Writing a list of records gains nothing from threads on the machines
# measured (R's thread walks each record, which no worker may do), so
# unless told, it uses one; a data frame's rows use the default.
record_threads <- function(x, threads) {
  if (is.null(threads) && !is.data.frame(x)) return(1L)
  check_threads(threads, write_ceiling)
}

check_records <- function(x) {
  if (!is.list(x) || is.object(x)) {
    stop("`x` must be a list of records or a data frame", call. = FALSE)
  }
}

# The texts of x[index] as JSON Lines bytes, each followed by a newline; a
# refusal names the record's place in x in `field`.
encode_lines <- function(x, index, field, threads = 1L) {
  native_or_slow(.Call(ks_encode_lines, unclass_list(x[index]), threads),
                 charToRaw(paste0(encode_elements(x, index, field), "\n", collapse = "")))
}

# The list without its names: they name the texts, not anything encoded.
unclass_list <- function(x) {
  names(x) <- NULL
  x
}

encode_elements <- function(x, index, field) {
  out <- character(length(index))
  k <- 0L
  withCallingHandlers(
    for (k in seq_along(index)) out[k] <- .Call(ks_encode_document, x[[index[[k]]]], FALSE),
    kestle_encode_error = function(e) {
      e[[field]] <- index[[k]]
      stop(e)
    }
  )
  out
}

ndjson_write <- function(x, file, threads = getOption("kestle.threads"), na = c("refuse", "null"),
                         dates = c("refuse", "iso8601"), factors = c("refuse", "labels"),
                         rows = c("objects", "arrays")) {
  table <- is.data.frame(x)
  arrays <- rows_as_arrays(rows, x)
  if (!table) check_records(x)
  opts <- write_options(na, dates, factors)
  x <- explicit(x, opts)
  check_file(file)
  threads <- record_threads(x, threads)
  label <- if (inherits(file, "connection")) NA_character_ else file
  n <- if (table) nrow(x) else length(x)
  rows <- if (table) automatic_rows(x)
  # Records written by threads come in larger blocks, so that each start
  # of the workers has more to share.
  block <- if (threads > 1L) 10000L * threads else 10000L
  date_refusals(write_output(file, function(put) {
    # No records write an empty file.
    for (from in seq_len(ceiling(n / block)) * block - block + 1L) {
      to <- min(from + block - 1L, n)
      put(with_fields(
        if (table) encode_table(x, 1L, from - 1, to, field = "record", first = from - 1, rows = rows,
                                threads = threads, arrays = arrays)
        else encode_lines(x, from:to, "record", threads),
        "kestle_encode_error", file = label))
    }
  }), opts)
  invisible(file)
}

ndjson_read <- function(file, handler = NULL, chunk_size = 10000L,
                        as = c("list", "data.frame"), columns = NULL,
                        bigint = c("refuse", "string", "integer64"), range = NULL,
                        progress = getOption("kestle.progress", interactive()),
                        threads = getOption("kestle.threads"), at = NULL, n_max = Inf, skip = 0,
                        flatten = FALSE) {
  check_handler(handler)
  chunk_size <- check_chunk_size(chunk_size)
  n_max <- check_n_max(n_max)
  skip <- check_skip(skip)
  if (!isTRUE(progress) && !isFALSE(progress)) {
    stop("`progress` must be TRUE or FALSE", call. = FALSE)
  }
  options <- reader_options(as, columns, bigint, threads, at, flatten)
  input <- open_lines(file, range)
  on.exit(close_input(input))

  # cli shows the bar only once the read has taken a couple of seconds: as
  # the fraction of the bytes read where their number is known (a plain file
  # or a range), else as the records read so far.
  bar <- NULL
  bytes <- if (is.null(input$window)) input_size(input) else diff(input$window)
  if (progress && requireNamespace("cli", quietly = TRUE)) {
    bar <- if (is.na(bytes)) {
      cli::cli_progress_bar("Reading JSON Lines", total = NA, type = "tasks")
    } else {
      cli::cli_progress_bar("Reading JSON Lines", total = max(1, bytes))
    }
  }
  show <- function(records, position) {
    if (!is.null(bar)) {
      cli::cli_progress_update(set = if (is.na(bytes)) records else position, id = bar)
    }
  }
  reader <- if (options$table) table_reader else list_reader
  checking_stream(input, reader(input, handler, chunk_size, options, show, skip, n_max))
}

# A file or connection opened for its lines, and the byte range of them to
# read (NULL: all); the caller closes it, and it is closed here only when
# the range cannot be found.
open_lines <- function(file, range) {
  check_range(range)
  if (!is.null(range) && inherits(file, "connection")) {
    stop_cannot_seek(file, "cannot read '%s' from a byte offset: a connection cannot seek")
  }
  input <- open_input(file)
  opened <- FALSE
  on.exit(if (!opened) close_input(input))
  # A range reads the lines that start in it; their offsets name a refusal.
  input$window <- if (!is.null(range)) {
    native_checked(.Call(ks_file_window, input$con, as.double(range)), "read", input$name)
  }
  opened <- TRUE
  input
}

# readr's names: how many records to read (Inf: all), and how many to pass
# over first.
check_n_max <- function(n_max) {
  if (!is.numeric(n_max) || length(n_max) != 1L || is.na(n_max) || n_max < 0 ||
      (is.finite(n_max) && n_max != round(n_max))) {
    stop("`n_max` must be a whole number of records, 0 or more (Inf for all)", call. = FALSE)
  }
  as.double(n_max)
}

check_skip <- function(skip) {
  if (!is.numeric(skip) || length(skip) != 1L || !is.finite(skip) || skip < 0 || skip != round(skip)) {
    stop("`skip` must be a whole number of records, 0 or more", call. = FALSE)
  }
  # Record numbers stay integers while they fit.
  if (skip <= .Machine$integer.max) as.integer(skip) else as.double(skip)
}

# The elements of x that n_max and skip leave.
records_window <- function(x, n_max, skip) {
  if (skip == 0 && is.infinite(n_max)) return(x)
  x[seq_len(max(0, min(length(x) - skip, n_max))) + skip]
}

check_handler <- function(handler) {
  if (!is.null(handler) && !is.function(handler)) {
    stop("`handler` must be NULL or a function", call. = FALSE)
  }
}

# Whole records; a double, so that any size (Inf included) compares.
check_chunk_size <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) ||
      chunk_size <= 0) {
    stop("`chunk_size` must be a positive number of records (Inf for one chunk)", call. = FALSE)
  }
  ceiling(as.double(chunk_size))
}

# Calls f(head, block, size) for each block of whole lines: head is the start
# of a line begun in earlier blocks, and the lines end at block[size] (at
# the end of the stream, the last line may lack its newline).
# The first `skip` lines are passed over unread: only their newlines are
# counted. f returns TRUE when it wants no more lines.
each_block <- function(input, f, skip = 0) {
  # Bytes of the blocks before this one: where a block starts in the input.
  position <- 0
  # The bytes of a line not yet ended, in the blocks read so far: joined once
  # the line ends, so that a long line is not copied again with each block.
  carry <- list()
  first <- TRUE
  repeat {
    block <- read_block(input, read_block_bytes())
    end <- length(block) == 0L
    block_start <- position
    position <- position + length(block)
    # A range starts at a line, after any mark.
    if (first && is.null(input$window)) {
      block <- skip_bom(block)
      block_start <- block_start + (position - block_start - length(block))
    }
    first <- FALSE
    if (skip > 0) {
      if (end) break
      newlines <- which(block == as.raw(10L))
      if (length(newlines) < skip) {
        skip <- skip - length(newlines)
        next
      }
      # The block is cut once, after the last line skipped.
      cut <- newlines[[skip]]
      skip <- 0
      block <- block[-seq_len(cut)]
      block_start <- block_start + cut
      if (length(block) == 0L) next
    }
    # At the end, the last line may lack its newline; a final newline adds none.
    last <- if (end) 0L else last_newline(block)
    if (!end && last == 0L) {
      carry[[length(carry) + 1L]] <- block
      next
    }
    # The lines are the carried bytes and the block's up to its last newline
    # (at the end the block is empty); the few bytes after it start the next.
    # The block itself is not cut: a copy of each (and of its index) would
    # cost R's collector a pass over every record read so far.
    head <- if (length(carry)) unlist(carry, use.names = FALSE) else raw()
    carry <- if (end) list() else list(block[seq_len(length(block) - last) + last])
    if (end && length(head) == 0L) break
    if (isTRUE(f(head, block, last, block_start)) || end) break
  }
}

# The size of block[1, last] that holds its first n lines (the first joined
# to head): all of it when it holds no more.
lines_size <- function(block, last, n) {
  if (is.infinite(n)) return(last)
  newlines <- which(block[seq_len(last)] == as.raw(10L))
  if (length(newlines) <= n) last else newlines[[n]]
}

# JSON Lines as a list of values, or as lists handed to a handler.
list_reader <- function(input, handler, chunk_size, options, show, skip = 0, n_max = Inf) {
  parts <- list()
  # Records waiting for a full chunk, as the pieces they came in: each record
  # is copied once into its chunk, whatever the chunk size.
  pending <- list()
  pending_n <- 0
  accept <- function(values) {
    from <- 1L
    n <- length(values)
    while (from <= n) {
      take <- min(chunk_size - pending_n, n - from + 1L)
      piece <- if (from == 1L && take == n) values else values[from:(from + take - 1L)]
      from <- from + take
      if (pending_n == 0 && take == chunk_size) {
        hand(input, handler, piece)
        next
      }
      pending[[length(pending) + 1L]] <<- piece
      pending_n <<- pending_n + take
      if (pending_n == chunk_size) flush_pending()
    }
  }
  flush_pending <- function() {
    chunk <- if (length(pending) == 1L) pending[[1L]] else do.call(c, pending)
    pending <<- list()
    pending_n <<- 0
    hand(input, handler, chunk)
  }
  if (options$threads > 1L) {
    records <- pipeline_lines(input, options, skip, n_max, if (!is.null(handler)) accept, show)
    if (is.null(handler)) return(records)
    if (pending_n > 0) flush_pending()
    return(invisible(records - skip))
  }
  # Records are counted from the file's first line, skipped ones included.
  records <- skip
  each_block(input, function(head, block, last, block_start) {
    if (records >= skip + n_max) return(TRUE)
    # Only the lines wanted are read: one beyond them is never refused.
    size <- lines_size(block, last, skip + n_max - records)
    values <- native_or_slow(.Call(ks_parse_lines, head, block, size, options$bigint,
                                   options$threads, options$at),
                             parse_lines(c(head, block[seq_len(size)]), records, input,
                                         block_start - length(head), options,
                                         if (!is.null(handler)) accept))
    records <<- records + length(values)
    show(records, block_start + length(block))
    if (is.null(handler)) {
      parts[[length(parts) + 1L]] <<- values
    } else {
      accept(values)
    }
    records >= skip + n_max
  }, skip)
  if (!is.null(handler)) {
    if (pending_n > 0) flush_pending()
    return(invisible(records - skip))
  }
  if (length(parts) == 0L) list() else do.call(c, parts)
}

# A file's or connection's lines read by the native pipeline (threads
# read, cut and load a file ahead of R's thread; a connection is read by
# R's thread between conversions, and its lines loaded by the threads):
# without accept, the list of their values; with it, the number of lines
# read, skipped ones included, each task's values given to accept. A
# refusal names its record and place as the block reader's do; a
# compressed input's damage found ahead of it is the file error it is.
# With refused (a check), each refusal, so named, goes to it instead, and
# the read goes on.
pipeline_lines <- function(input, options, skip, n_max, accept, show, refused = NULL) {
  source <- pipeline_source(input)
  state <- list(vector("double", 5L), NULL, NULL, vector("raw", 256L), NULL)
  settings <- pipeline_settings(input, options, skip, n_max)
  name <- function(e) name_pipeline_refusal(e, input, source, state, skip)
  check <- if (!is.null(refused)) {
    function(e) if (inherits(e, "kestle_parse_error")) refused(name(e)) else stop(e)
  }
  records <- tryCatch(
    .Call(ks_pipeline_lines, source$con, settings, state, accept, show, check),
    kestle_parse_error = function(e) {
      if (state[[1L]][[4L]] == 1) stop(e)
      # The records before the refused one are handed on first, as one
      # thread hands them, even when the input turns out damaged.
      if (!is.null(accept)) accept(state[[2L]][seq_len(state[[1L]][[3L]])])
      e <- name(e)
      stop(e)
    })
  pipeline_failure(source, state, input)
  if (!is.null(accept) || !is.null(refused)) return(like_skip(records, skip))
  parts <- state[[3L]]
  if (length(parts) == 0L) list() else do.call(c, parts)
}

# What the pipeline reads: a file's native reader, which its reader thread
# reads off R's thread; else, for a connection (or with pull, for bytes
# held before a file's next ones), con() gives the next block as the block
# reader reads it (every check of the connection's kind kept), called by
# R's thread. A failure to read a connection is kept,
# for pipeline_failure to raise once the lines read before it are
# converted, as the block reader converts those of the blocks before.
pipeline_source <- function(input, pull = input$kind != "file") {
  source <- new.env(parent = emptyenv())
  source$con <- input$con
  if (pull) {
    size <- read_block_bytes()
    source$con <- function() {
      tryCatch(read_block(input, size), error = function(e) {
        source$failure <- e
        NULL
      })
    }
  }
  source
}

pipeline_settings <- function(input, options, skip, n_max) {
  list(options$bigint, options$threads, options$at, as.double(skip), skip + n_max,
       is.null(input$window), getOption("kestle.task_bytes", 262144),
       read_block_bytes(),
       as.double(if (is.null(input$window)) input_size(input) else diff(input$window)))
}

# Raises the failure that ended the pipeline's reads, if any.
pipeline_failure <- function(source, state, input) {
  if (!is.null(source$failure)) stop(source$failure)
  reason <- state[[4L]]
  if (any(reason != 0)) native_checked(rawToChar(reason[reason != 0]), "read", input$name)
}

# A file's or connection's lines into builder's table by the native
# pipeline, whose workers make each task's column block; flush(records)
# hands a full chunk on and gives the next builder. A refusal names its
# record and place as the block reader's do. With refused (a check), each
# refusal, so named, goes to it instead, and the read goes on.
pipeline_table <- function(input, options, skip, n_max, limit, builder, flush, show, refused = NULL) {
  source <- pipeline_source(input)
  state <- list(vector("double", 5L), NULL, builder, vector("raw", 256L), NULL)
  settings <- c(pipeline_settings(input, options, skip, n_max), list(as.double(limit)))
  check <- function(e) {
    if (!inherits(e, "kestle_parse_error")) stop(e)
    refused(name_pipeline_refusal(e, input, source, state, skip))
  }
  # Named once the pipeline's threads have ended: a file's reader thread
  # reads it until then, and a compressed input's refusal is followed by
  # reading the rest of it on R's thread, to tell damage from bad records.
  read <- tryCatch(
    if (is.null(refused)) .Call(ks_pipeline_table, source$con, settings, state, flush, show)
    else .Call(ks_pipeline_table_check, source$con, settings, state, flush, show, check),
    kestle_parse_error = function(e) {
      if (state[[1L]][[4L]] == 1) stop(e)
      stop(name_pipeline_refusal(e, input, source, state, skip))
    })
  pipeline_failure(source, state, input)
  read
}

# A refusal from the pipeline named as the block reader names it, by the
# place the routine left in state: its record, a blank line, the file, the
# offset of a range. A compressed input's damage, found first, wins.
name_pipeline_refusal <- function(e, input, source, state, skip) {
  where <- state[[1L]]
  if (checks_stream(input)) pipeline_failure(source, state, input)
  e$record <- like_skip(where[[1L]], skip)
  if (where[[5L]] == 1 && identical(e$code, "premature_end_of_input")) e$blank <- TRUE
  if (!is.na(input$path)) e$file <- input$path
  if (!is.null(input$window)) e$offset <- input$window[[1L]] + where[[2L]]
  e
}

# A count of records as the block readers count them: an integer while
# skip is one and the count fits.
like_skip <- function(n, skip) {
  if (is.integer(skip) && n <= .Machine$integer.max) as.integer(n) else n
}

# JSON Lines as one data frame, or as data frames handed to a handler. The
# rows go straight into the builder's columns; a chunk is a data frame of
# its own, whose column types follow from its own records (or `columns`).
table_reader <- function(input, handler, chunk_size, options, show, skip = 0, n_max = Inf) {
  builder <- new_table(options)
  limit <- if (is.null(handler)) Inf else chunk_size
  # A check's chunks are dropped unseen; its verdict is that of the whole
  # table, whose flattened names each chunk's builder learns from the last.
  whole <- identical(handler, check_only)
  # Records are counted from the file's first line, skipped ones included.
  records <- skip
  # A plain file's (or range's) lines are counted once, after the first
  # block's: each column is then made once at its length, neither grown by
  # doubling nor cut at the end (a copy of every column).
  origin <- if (is.null(input$window)) 0 else input$window[[1L]]
  end <- if (is.null(input$window)) input_size(input) else input$window[[2L]]
  counted <- is.na(end)
  expected <- NA
  reserve <- function() {
    if (is.na(expected)) return()
    rows <- min(limit, table_rows(builder) + max(0, min(expected, skip + n_max) - records))
    # More than a table holds is left to fail as it fills.
    if (rows <= 2^30) .Call(ks_table_reserve, builder, rows)
  }
  if (options$threads > 1L) {
    # The lines are counted before the threads start: the count reads by
    # offset, the pipeline's reader by its own place.
    if (!counted) {
      counted <- TRUE
      expected <- .Call(ks_file_count_lines, input$con, c(origin, end))
      reserve()
    }
    flush <- function(read) {
      records <<- read
      chunk <- .Call(ks_table_finish, builder)
      builder <<- new_table(options, if (whole && options$flatten) builder)
      reserve()
      hand(input, handler, chunk)
      builder
    }
    read <- pipeline_table(input, options, skip, n_max, limit, builder, flush, show)
    if (is.null(handler)) return(.Call(ks_table_finish, builder))
    if (table_rows(builder) > 0L) hand(input, handler, .Call(ks_table_finish, builder))
    return(invisible(like_skip(read, skip) - skip))
  }
  each_block(input, function(head, block, last, block_start) {
    from <- 0
    repeat {
      if (records >= skip + n_max) break
      before <- table_rows(builder)
      # Only the lines wanted are read: one beyond them is never refused.
      rows <- min(limit, table_rows(builder) + skip + n_max - records)
      from <- withCallingHandlers(
        .Call(ks_table_lines, builder, if (from == 0) head else raw(), block, c(from, last),
              rows, options$bigint, options$threads, options$at),
        kestle_parse_error = function(e) {
          e$record <- records + table_current(builder) + 1L
          if (blank_line(e, line_start(if (from == 0) head else raw(), block,
                                       table_offset(builder), e$position))) {
            e$blank <- TRUE
          }
          if (!is.na(input$path)) e$file <- input$path
          if (!is.null(input$window)) e$offset <- origin + block_start + table_offset(builder)
          stop(e)
        })
      records <<- records + table_rows(builder) - before
      if (!counted) {
        counted <<- TRUE
        rest <- .Call(ks_file_count_lines, input$con, c(origin + block_start + from, end))
        expected <<- records + rest
        reserve()
      }
      if (!is.null(handler) && table_rows(builder) >= chunk_size) {
        chunk <- .Call(ks_table_finish, builder)
        builder <<- new_table(options, if (whole && options$flatten) builder)
        reserve()
        hand(input, handler, chunk)
      }
      if (from >= last || records >= skip + n_max) break
    }
    show(records, block_start + length(block))
    records >= skip + n_max
  }, skip)
  if (is.null(handler)) return(.Call(ks_table_finish, builder))
  if (table_rows(builder) > 0L) hand(input, handler, .Call(ks_table_finish, builder))
  invisible(records - skip)
}

# The first n bytes of the line that starts at offset in block (negative:
# begun in head, which comes before it).
line_start <- function(head, block, offset, n) {
  if (!known(n) || n < 0) return(as.raw(0L))
  if (offset < 0) {
    head <- head[seq_len(-offset) + length(head) + offset]
    return(c(head, block[seq_len(max(0, n - length(head)))])[seq_len(n)])
  }
  block[seq_len(n) + offset]
}

# The position of the last newline in bytes, or 0. Lines are short next to a
# read block, so the end of the block is searched first.
last_newline <- function(bytes) {
  n <- length(bytes)
  from <- max(1L, n - 65535L)
  found <- which(bytes[from:n] == as.raw(10L))
  if (length(found)) return(from - 1L + found[[length(found)]])
  found <- which(bytes == as.raw(10L))
  if (length(found)) found[[length(found)]] else 0L
}

# The values of the lines in block, which ends at a newline or at the end of
# the stream, one line at a time; before is the number of records before it.
# When a line is refused, partial (if given) first gets the values of the
# lines before it.
parse_lines <- function(block, before, input, block_start, options, partial = NULL) {
  newline <- as.raw(10L)
  ends <- which(block == newline)
  if (length(block) && block[[length(block)]] != newline) ends <- c(ends, length(block) + 1L)
  starts <- c(1L, ends[-length(ends)] + 1L)
  # "\r\n" ends a line as "\n" does.
  stops <- ends - 1L
  cr <- stops >= starts & block[pmax(stops, 1L)] == as.raw(13L)
  stops[cr] <- stops[cr] - 1L
  out <- vector("list", length(starts))
  i <- 0L
  withCallingHandlers(
    for (i in seq_along(starts)) {
      line <- block[seq_len(stops[[i]] - starts[[i]] + 1L) + starts[[i]] - 1L]
      out[i] <- list(parse_one(line, options))
    },
    kestle_parse_error = function(e) {
      e$record <- before + i
      if (blank_line(e, line)) e$blank <- TRUE
      if (!is.na(input$path)) e$file <- input$path
      if (!is.null(input$window)) e$offset <- input$window[[1L]] + block_start + starts[[i]] - 1
      if (!is.null(partial)) partial(out[seq_len(i - 1L)])
      stop(e)
    }
  )
  out
}

# A connection refused for what needs a seek (message names it at %s). One
# left for kestle to open is kestle's to close, though never opened.
stop_cannot_seek <- function(con, message) {
  name <- connection_name(con)
  if (!isOpen(con)) close(con)
  stop_file_error(sprintf(message, name), name, "not_seekable")
}

# Offsets are whole bytes; an end past the file (Inf included) is its end.
check_range <- function(range) {
  if (is.null(range)) return(invisible())
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || is.infinite(range[[1L]]) ||
      any(range != floor(range)) || range[[1L]] < 0 || range[[2L]] < range[[1L]]) {
    stop(paste("`range` must be NULL or c(start, end): whole byte offsets with",
               "0 <= start <= end (an end past the file is its end)"), call. = FALSE)
  }
}

ndjson_ranges <- function(file, n) {
  check_file(file)
  if (inherits(file, "connection")) {
    stop_cannot_seek(file, "cannot cut '%s' into byte ranges: a connection cannot seek")
  }
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    stop("`n` must be a positive number of ranges", call. = FALSE)
  }
  input <- open_input(file)
  on.exit(close_input(input))
  size <- file.size(path.expand(file))
  n <- min(floor(n), max(1, size))
  # Cuts of about equal size, each moved to the next line start: only the
  # bytes around each cut are read. Asked even for none, so that what
  # cannot be cut (a pipe) is refused.
  offsets <- if (n > 1) floor(seq_len(n - 1) * size / n) else numeric()
  cuts <- native_checked(.Call(ks_file_line_starts, input$con, offsets), "cut", input$name)
  cuts <- unique(cuts[cuts > 0 & cuts < size])
  data.frame(start = c(0, cuts), end = c(cuts, size))
}
