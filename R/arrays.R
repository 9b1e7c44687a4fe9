# A document whose root is an array, read element by element and handed to
# a handler in chunks: only the current chunk, and a block of the input,
# are ever in memory. The native routine loads each element; this loop
# feeds it blocks and keeps the bytes of an element not yet whole.

array_reader <- function(input, handler, chunk_size, options, skip = 0, n_max = Inf) {
  if (options$threads > 1L && !reads_root(options) && n_max > 0) {
    return(checking_stream(input, pointed_array(input, handler, chunk_size, options, skip, n_max)))
  }
  threaded <- options$threads > 1L && reads_root(options) && n_max > 0
  if (threaded && input$kind != "file") {
    return(checking_stream(input, connection_array(input, handler, chunk_size, options, skip, n_max)))
  }
  if (threaded && input$kind == "file" && isTRUE(file.info(input$path, extra_cols = FALSE)$size > 0)) {
    # Opened before the first read, so that a second read is of the same
    # file, whatever the path names by then (the handler may move, rewrite
    # or remove it, or change the working directory); only a regular file
    # can be read twice. file.info() tells no kind of file, but a FIFO or a
    # device has no size (nor has an empty file, which holds no array).
    again <- open_input(input$path)
    on.exit(close_input(again))
    handed <- pipeline_array(input, handler, chunk_size, options, skip, n_max)
    if (!is.na(handed)) return(invisible(handed))
    # The road ended short of the array's end: the file is read again from
    # the first element not handed, element by element, which refuses what
    # one thread refuses, as it refuses it. Only a file that fails (or one
    # the road does not take plainly) pays for the second read.
    handed <- attr(handed, "handed")
    return(checking_stream(again, read_array(again, handler, chunk_size, options, skip + handed,
                                             n_max - handed, handed)))
  }
  checking_stream(input, read_array(input, handler, chunk_size, options, skip, n_max))
}

# A connection's root array through the read pipeline, the connection read
# on R's thread between conversions. It cannot be read twice: where the road
# ends short, the element-by-element reader goes on from the first element
# not taken, with the bytes the pipeline read past it and the chunk begun,
# so that it refuses what one thread refuses, where one thread refuses it.
connection_array <- function(input, handler, chunk_size, options, skip, n_max) {
  source <- pipeline_source(input)
  handed <- pipeline_array(input, handler, chunk_size, options, skip, n_max, source)
  if (!is.na(handed)) return(invisible(handed))
  # A read that failed fails again, once the bytes read before it are.
  input$failure <- source$failure
  read_array(input, handler, chunk_size, options, skip, n_max, attr(handed, "handed"),
             attr(handed, "rest"))
}

# The array that `at` names, through the read pipeline: R's thread walks the
# document to the array's first element as one thread does, the pipeline
# takes its elements from there (R's thread reading the input between
# conversions, as a connection's), and where the road ends (at the array's
# end, if not before) the element-by-element reader goes on, with the walk,
# from the first element not taken, so that the rest of the document is
# checked and refused as one thread checks and refuses it.
pointed_array <- function(input, handler, chunk_size, options, skip, n_max) {
  walked <- read_array(input, handler, chunk_size, options, skip, n_max, inside = TRUE)
  # The document ended, or was refused, before the array began.
  if (!is.list(walked)) return(walked)
  # A NUL the library dropped on the way: one thread loads the elements but
  # hands none, and counts places without it, as this reader goes on to.
  if (!is.na(walked$state[["nul"]])) {
    return(read_array(input, handler, chunk_size, options, skip, n_max,
                      rest = list(walked$state, walked$block, if (options$table) new_table(options)),
                      walk = walked$walk))
  }
  from <- walked$state[["from"]]
  block <- walked$block
  input$held <- if (from < length(block)) block[(from + 1):length(block)] else raw()
  source <- pipeline_source(input, pull = TRUE)
  place <- unname(walked$state[c("origin", "line", "chars")])
  handed <- pipeline_array(input, handler, chunk_size, options, skip, n_max, source, place)
  if (!is.na(handed)) return(invisible(handed))
  input$failure <- source$failure
  read_array(input, handler, chunk_size, options, skip, n_max, attr(handed, "handed"),
             attr(handed, "rest"), walk = walked$walk)
}

# A file's root array through the read pipeline (a reader thread cuts it into
# tasks of whole elements, workers load them, R's thread converts them in
# order), or a connection's (see connection_array, whose source it is
# given), or the array `at` names (see pointed_array, which gives the place
# of its first element): the elements handed, or NA where the road ended
# short of the end, its attribute "handed" the elements handed in full
# chunks before, and for a connection "rest", where to go on from.
pipeline_array <- function(input, handler, chunk_size, options, skip, n_max, source = input,
                           inside = NULL) {
  # Fresh vectors that the routine writes into (a constant would be
  # folded into the function by the byte compiler, and written over there).
  state <- list(vector("double", 3L), NULL, if (options$table) new_table(options), vector("raw", 256L),
                NULL, NULL)
  settings <- list(options$bigint, options$threads, as.double(skip), skip + n_max,
                   getOption("kestle.task_bytes", 262144), read_block_bytes(),
                   as.double(input_size(input)), chunk_size)
  if (!is.null(inside)) settings <- c(settings, list(inside, options$at))
  give <- if (options$table) {
    function(builder) {
      chunk <- .Call(ks_table_finish, builder)
      hand(input, handler, chunk)
      new_table(options)
    }
  } else {
    function(chunk) hand(input, handler, chunk)
  }
  # Any refusal on a file's road is left to the second read, which raises it
  # as one thread does; the handler's own passes through untouched. A
  # connection's road ends only at a refusal of an element's conversion,
  # which is named as one thread names it.
  pulled <- is.function(source$con)
  tryCatch(.Call(ks_pipeline_array, source$con, settings, state, give),
           error = function(e) {
             if (input$in_handler) stop(e)
             if (!pulled) return()
             if (inherits(e, "kestle_parse_error")) {
               e$element <- state[[1L]][[3L]] + 1
               e$handed <- state[[1L]][[1L]]
               if (!is.na(input$path)) e$file <- input$path
             }
             stop(e)
           })
  handed <- state[[1L]][[1L]]
  if (state[[1L]][[2L]] != 1) {
    chunk <- if (options$table) state[[3L]] else state[[2L]]
    return(structure(NA, handed = handed, rest = if (pulled) c(state[[6L]], list(chunk))))
  }
  last <- if (options$table) state[[3L]] else state[[2L]]
  n <- if (options$table) table_rows(last) else length(last)
  if (n > 0) {
    hand(input, handler, if (options$table) .Call(ks_table_finish, last) else last)
    handed <- handed + n
  }
  handed
}

# With inside, R's thread only walks to the first element of the array `at`
# names and gives where it stands (state, block, walk), or what the read
# gives where the document ends or is refused before it; walk, where an
# earlier call walked.
read_array <- function(input, handler, chunk_size, options, skip, n_max, handed = 0, rest = NULL,
                       inside = FALSE, walk = NULL) {
  # The routine's state, in the order arrays.cpp keeps it: where the scan
  # stands, the stream offset of the block, its line and the characters
  # before it on that line, elements read, the offset of a refusal, where
  # the untaken bytes start in the block, why the call returned (0: for more
  # bytes, 1: a full chunk, 2: done), the offset of a NUL the library
  # dropped, and how many it dropped.
  state <- c(phase = 0, origin = 0, line = 1, chars = 0, elements = 0, at = NA, from = 0,
             outcome = 0, nul = NA, dropped = 0)
  # For an array that `at` names: the containers open on the way to it, four
  # numbers each, after the depth and what a step that named nothing lost;
  # and the holder of the keys met in them, which the routine makes.
  at <- options$at
  if (identical(at, "")) at <- NULL
  steps <- if (is.null(at)) 0L else lengths(regmatches(at, gregexpr("/", at, fixed = TRUE)))
  if (is.null(walk)) walk <- list(c(0, NA, 0, 0, 0, rep(0, 4 * steps)), NULL)
  block <- raw()
  # Workers take a block's whole elements at once. Larger blocks would keep
  # them busy for longer between the ends of blocks, but each is held more
  # than once while it is read (4 MiB blocks took 50 MB more at their peak).
  block_size <- read_block_bytes()
  end <- FALSE
  first <- TRUE
  resumed <- !is.null(rest)
  builder <- if (options$table) new_table(options)
  pending <- list()
  pending_n <- 0
  chunk_rows <- function() if (options$table) table_rows(builder) else pending_n
  if (!is.null(rest)) {
    # Where the pipeline's road ended: its place, the bytes read past it,
    # and the chunk begun.
    state[] <- rest[[1L]]
    block <- rest[[2L]]
    first <- FALSE
    if (options$table) {
      builder <- rest[[3L]]
    } else if (length(rest[[3L]])) {
      pending <- list(rest[[3L]])
      pending_n <- length(rest[[3L]])
    }
  }
  flush <- function() {
    n <- chunk_rows()
    if (options$table) {
      chunk <- .Call(ks_table_finish, builder)
      builder <<- new_table(options)
    } else {
      chunk <- if (length(pending) == 1L) pending[[1L]] else do.call(c, pending)
      pending <<- list()
      pending_n <<- 0
    }
    hand(input, handler, chunk)
    handed <<- handed + n
  }
  withCallingHandlers(
    repeat {
      # The bytes given back are read first: a read that failed for the
      # pipeline fails again only after the elements before it.
      if (state[["outcome"]] == 0 && !end && !resumed) {
        # The untaken bytes, and a block as large as they are: an element
        # longer than a block is loaded again only as often as it doubles.
        from <- state[["from"]]
        rest <- if (from < length(block)) block[(from + 1):length(block)] else raw()
        more <- read_block(input, max(block_size, length(rest)))
        if (first) {
          # The offsets count from the document, after any byte order mark.
          more <- skip_bom(more)
          first <- FALSE
        }
        end <- length(more) == 0L
        block <- if (length(rest)) c(rest, more) else more
        state[["from"]] <- 0
        if (end && state[["phase"]] == 0 && length(block) == 0L && state[["origin"]] == 0) stop_empty(input)
      }
      resumed <- FALSE
      if (inside) {
        .Call(ks_array_read, state, block, end, 0, FALSE, options$bigint, 1L, at, walk)
        if (state[["outcome"]] == 1) return(list(state = state, block = block, walk = walk))
        if (state[["outcome"]] == 2) break
        next
      }
      # Elements skipped are loaded, to find where they end, but not
      # converted; none is read past the last one wanted.
      skipping <- state[["elements"]] < skip
      room <- if (skipping) skip - state[["elements"]]
              else min(chunk_size - chunk_rows(), skip + n_max - state[["elements"]])
      if (room <= 0) break
      values <- .Call(ks_array_read, state, block, end, room, if (skipping) FALSE else builder,
                      options$bigint, options$threads, at, walk)
      if (skipping) {
        if (state[["outcome"]] == 2) break
        next
      }
      if (!options$table && length(values)) {
        pending[[length(pending) + 1L]] <- values
        pending_n <- pending_n + length(values)
      }
      if (chunk_rows() >= chunk_size) flush()
      if (state[["outcome"]] == 2) break
    },
    kestle_parse_error = function(e) {
      if (input$in_handler) return()
      # The place in the whole document, in bytes beyond an int too.
      if (!is.na(state[["at"]])) e$position <- state[["at"]]
      # A root that is not an array has no elements to name, nor has a
      # place outside the array that `at` names.
      inside <- is.null(at) || state[["phase"]] %in% 1:3
      if (!identical(e$code, "not_an_array") && inside) {
        e$element <- state[["elements"]] + 1
        e$handed <- handed
      }
      if (!is.na(input$path)) e$file <- input$path
      stop(e)
    })
  if (chunk_rows() > 0) flush()
  invisible(handed)
}
