# A file's lines are read, cut into tasks and loaded by threads ahead of
# R's thread, which converts the tasks in order. Tasks and blocks are made
# small here (internal options), so that a few KB of records cross every
# edge: lines shorter and longer than a task, a line longer than a block,
# windows and refusals that end inside a task.

pipeline_threads <- function() {
  if (identical(Sys.getenv("NOT_CRAN"), "true") && !instrumented()) c(1L, 2L, 3L, 8L, 15L, 64L) else 1:2
}

# The fields of the condition expr raised (its class first), or its value.
pipeline_outcome <- function(expr) {
  tryCatch(expr, error = function(e) {
    fields <- unclass(e)
    fields$call <- NULL
    c(list(class = class(e)), fields[order(names(fields))])
  })
}

# Records of a few bytes to several KB (more than a task of 1 KB), one of
# 20 KB (more than a block of 4 KB), lines ended by "\r\n" among them.
pipeline_records <- function() {
  set.seed(43)
  sizes <- sample(c(3L, 40L, 300L, 3000L), 400L, replace = TRUE)
  sizes[[200L]] <- 20000L
  sprintf('{"id":%d,"s":"%s"}', seq_along(sizes), strrep("a", sizes))
}

write_pipeline_file <- function(lines, path, eol = "\n") {
  con <- if (grepl("[.]gz$", path)) gzfile(path, "wb") else file(path, "wb")
  on.exit(close(con))
  writeBin(charToRaw(paste0(lines, eol, collapse = "")), con)
}

test_that("the pipeline reads what the texts hold, on any thread count, in any window", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  dir <- tempfile("kestle-pipeline-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  records <- pipeline_records()
  # The account the file's reads answer to: the same texts, given at once.
  values <- ndjson_parse(records, threads = 1L)
  files <- c(plain = file.path(dir, "a.jsonl"), gz = file.path(dir, "a.jsonl.gz"),
             crlf = file.path(dir, "b.jsonl"))
  write_pipeline_file(records, files[["plain"]])
  write_pipeline_file(records, files[["gz"]])
  write_pipeline_file(records, files[["crlf"]], "\r\n")
  starts <- c(0, cumsum(nchar(records) + 1))
  # skip and n_max ending inside tasks; a range between two line starts.
  windows <- list(
    all = list(args = list(), want = seq_along(records)),
    window = list(args = list(skip = 7, n_max = 151), want = 8:158),
    past_long = list(args = list(skip = 199, n_max = 3), want = 200:202),
    none = list(args = list(n_max = 0), want = integer()),
    skip_all = list(args = list(skip = 1000), want = integer()),
    range = list(args = list(range = c(starts[[150]] - 5, starts[[250]] + 1)), want = 150:250)
  )
  for (name in names(files)) for (w in names(windows)) {
    if (w == "range" && name != "plain") next
    args <- windows[[w]]$args
    want <- values[windows[[w]]$want]
    for (th in pipeline_threads()) {
      info <- paste(name, w, th)
      expect_identical(do.call(ndjson_read, c(list(files[[name]], threads = th), args)), want,
                       info = info)
      chunks <- list()
      n <- do.call(ndjson_read, c(list(files[[name]], threads = th, chunk_size = 37,
                                       handler = function(x) chunks[[length(chunks) + 1L]] <<- x),
                                  args))
      expect_identical(n, length(want), info = info)
      expect_identical(chunks, unname(split(want, (seq_along(want) - 1L) %/% 37L)), info = info)
    }
  }
})

test_that("a refusal is the first in the file's order, with its place, whichever task loads first", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  path <- tempfile("kestle-pipeline-", fileext = ".jsonl")
  on.exit(unlink(path), add = TRUE)
  records <- pipeline_records()
  # Record 200 is a task of 20 KB, slow to load next to the small tasks
  # after it: 203 and 204 (one task) are refused while it loads.
  cases <- list(
    later_task = list(bad = c(203L, 204L), want = 203L),
    long_first = list(bad = c(200L, 203L), want = 200L),
    first_line = list(bad = 1L, want = 1L)
  )
  for (name in names(cases)) {
    lines <- records
    lines[cases[[name]]$bad] <- '{"id":}'
    write_pipeline_file(lines, path)
    # The one-text reader's refusal of that text, placed in the file.
    want <- pipeline_outcome(ndjson_parse(lines[[cases[[name]]$want]]))
    want$record <- cases[[name]]$want
    want$file <- path
    want$index <- NULL
    want <- want[c("class", sort(setdiff(names(want), "class")))]
    before <- ndjson_parse(records[seq_len(cases[[name]]$want - 1L)], threads = 1L)
    for (th in pipeline_threads()) {
      info <- paste(name, th)
      expect_identical(pipeline_outcome(ndjson_read(path, threads = th)), want, info = info)
      # The handler has every record before the refused one, those of its
      # own task included.
      chunks <- list()
      got <- pipeline_outcome(ndjson_read(path, threads = th, chunk_size = 1,
                                          handler = function(x) chunks[[length(chunks) + 1L]] <<- x))
      expect_identical(got, want, info = info)
      expect_identical(chunks, lapply(before, list), info = info)
    }
  }
})

test_that("a handler's own refusal passes through the pipeline untouched", {
  path <- tempfile("kestle-pipeline-", fileext = ".jsonl")
  on.exit(unlink(path))
  writeLines(rep('{"a":1}', 2000), path)
  own <- tryCatch(ndjson_parse("{"), error = function(e) e)
  for (th in pipeline_threads()) {
    # Raised once: a second chunk would not raise it again.
    raised <- FALSE
    got <- tryCatch(ndjson_read(path, threads = th, chunk_size = 100, handler = function(x) {
      if (!raised) {
        raised <<- TRUE
        stop(own)
      }
    }), error = function(e) e)
    expect_identical(got, own, info = th)
  }
})

test_that("an interrupt while workers are ahead of R's thread stops and joins every thread", {
  skip_on_os("windows")
  skip_if(instrumented())
  # A handler that takes its time keeps R's thread behind the loaders; the
  # interrupt lands in it. The threads of the process are counted before
  # the read and after it.
  out <- run_child(c(
    "path <- tempfile(fileext = '.jsonl')",
    "writeLines(rep('{\"a\":[1,2,3],\"b\":\"xyz\"}', 2e5), path)",
    "threads <- function() length(list.files(sprintf('/proc/%d/task', Sys.getpid())))",
    "before <- threads()",
    "system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
    paste0("how <- tryCatch({ndjson_read(path, threads = 4L, chunk_size = 1000, ",
           "handler = function(x) Sys.sleep(0.05)); 'finished'}, interrupt = function(e) 'interrupted')"),
    "after <- threads()",
    "again <- length(ndjson_read(path, threads = 4L))",
    "cat(how, before == after, again, '\\n')"
  ))
  expect_identical(out[length(out)], "interrupted TRUE 200000 ")
})

# Records for tables: x an integer that turns double and then text in
# later tasks, a column first seen late, strings that repeat within and
# across tasks, non-ASCII text, a record longer than a task and one longer
# than a block.
pipeline_table_records <- function() {
  n <- 600L
  id <- seq_len(n)
  x <- ifelse(id < 230L, as.character(id), ifelse(id < 410L, sprintf("%d.5", id), sprintf('"v%d"', id)))
  tag <- c("a", "b\u00e9", "c")[id %% 3L + 1L]
  out <- sprintf('{"id":%d,"x":%s,"tag":"%s","ok":%s}', id, x, tag,
                 ifelse(id %% 7L == 0L, "null", ifelse(id %% 2L == 0L, "true", "false")))
  late <- id >= 520L
  out[late] <- paste0(substr(out[late], 1L, nchar(out[late]) - 1L), sprintf(',"late":%d}', id[late]))
  out[[100L]] <- sprintf('{"id":100,"x":1,"tag":"%s"}', strrep("z", 3000L))
  out[[300L]] <- sprintf('{"id":300,"x":1.5,"tag":"%s"}', strrep("y", 20000L))
  out
}

test_that("a table read by the pipeline has the columns, types and chunks of one thread", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  dir <- tempfile("kestle-pipeline-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  records <- pipeline_table_records()
  # The account: the same texts parsed at once on one thread.
  table_of <- function(i) ndjson_parse(records[i], as = "data.frame", threads = 1L)
  files <- c(plain = file.path(dir, "a.jsonl"), gz = file.path(dir, "a.jsonl.gz"),
             crlf = file.path(dir, "b.jsonl"))
  write_pipeline_file(records, files[["plain"]])
  write_pipeline_file(records, files[["gz"]])
  write_pipeline_file(records, files[["crlf"]], "\r\n")
  starts <- c(0, cumsum(nchar(records, "bytes") + 1))
  windows <- list(
    all = list(args = list(), want = seq_along(records)),
    window = list(args = list(skip = 7, n_max = 251), want = 8:258),
    past_long = list(args = list(skip = 299, n_max = 3), want = 300:302),
    late = list(args = list(skip = 450), want = 451:600),
    range = list(args = list(range = c(starts[[150]] - 5, starts[[450]] + 1)), want = 150:450)
  )
  for (name in names(files)) for (w in names(windows)) {
    if (w == "range" && name != "plain") next
    args <- windows[[w]]$args
    rows <- windows[[w]]$want
    want <- table_of(rows)
    for (th in pipeline_threads()) {
      info <- paste(name, w, th)
      got <- do.call(ndjson_read, c(list(files[[name]], as = "data.frame", threads = th), args))
      expect_identical(got, want, info = info)
      # Each chunk's types follow from its own records.
      chunks <- list()
      n <- do.call(ndjson_read, c(list(files[[name]], as = "data.frame", threads = th, chunk_size = 97,
                                       handler = function(x) chunks[[length(chunks) + 1L]] <<- x),
                                  args))
      expect_identical(n, length(rows), info = info)
      expect_identical(chunks, unname(lapply(split(rows, (seq_along(rows) - 1L) %/% 97L), table_of)),
                       info = info)
    }
  }
})

test_that("a table's refusal by the pipeline is the one thread's, with its place", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  path <- tempfile("kestle-pipeline-", fileext = ".jsonl")
  on.exit(unlink(path), add = TRUE)
  records <- pipeline_table_records()
  # Record 300 is a task of 20 KB, slow to load next to the tasks after it.
  cases <- list(
    later_task = list(bad = c(305L, 306L), text = '{"id":}'),
    two_in_task = list(bad = c(480L, 481L), text = '{"id":1,'),
    blank = list(bad = 350L, text = "  "),
    not_object = list(bad = 402L, text = "[1]"),
    first_line = list(bad = 1L, text = "{")
  )
  for (name in names(cases)) {
    lines <- records
    lines[cases[[name]]$bad] <- cases[[name]]$text
    write_pipeline_file(lines, path)
    starts <- c(0, cumsum(nchar(lines, "bytes") + 1))
    range <- c(starts[[2]], file.size(path))
    for (how in list(list(), list(chunk_size = 50, handler = function(x) NULL), list(range = range))) {
      if (!is.null(how$range) && cases[[name]]$bad[[1]] == 1L) next
      want <- pipeline_outcome(do.call(ndjson_read, c(list(path, as = "data.frame", threads = 1L), how)))
      expect_true("kestle_parse_error" %in% want$class, info = name)
      for (th in pipeline_threads()[-1L]) {
        got <- pipeline_outcome(do.call(ndjson_read, c(list(path, as = "data.frame", threads = th), how)))
        expect_identical(got, want, info = paste(name, th, names(how)[1L]))
      }
    }
  }
})

test_that("a damaged compressed file hands on what one thread hands on before its error", {
  # Small tasks, many of them in flight; blocks of 1 MiB and of 4 KB, which
  # one thread reads too, so that both read the same bytes before the block
  # that fails.
  withr_options <- options(kestle.task_bytes = 4096, kestle.block_bytes = NULL)
  on.exit(options(withr_options))
  path <- tempfile("kestle-pipeline-", fileext = ".jsonl.gz")
  on.exit(unlink(path), add = TRUE)
  lines <- sprintf('{"id":%d,"s":"%s"}', 1:50000, strrep("x", 40))
  write_pipeline_file(lines, path)
  whole <- readBin(path, "raw", file.size(path))
  # Cut: the lines before the cut are whole, then the file ends early.
  # Flipped: the bytes after the flip decode to lines the library refuses,
  # and the file's check fails at its end; the lines before the refused one
  # are handed on first, and the damage, not the line, is the error.
  flipped <- whole
  at <- length(whole) %/% 2L
  flipped[at] <- xor(flipped[at], as.raw(0xff))
  damaged <- list(cut = whole[seq_len(length(whole) %/% 2L)], flipped = flipped)
  for (name in names(damaged)) for (block in list(NULL, 4096)) {
    options(kestle.block_bytes = block)
    writeBin(damaged[[name]], path)
    for (as in c("list", "data.frame")) {
      handed <- function(th) {
        n <- 0
        last <- NULL
        e <- pipeline_outcome(ndjson_read(path, as = as, chunk_size = if (as == "list") 1 else 7,
                                          threads = th, handler = function(x) {
                                            n <<- n + NROW(x)
                                            last <<- x
                                          }))
        list(n = n, last = last, e = e)
      }
      want <- handed(1L)
      expect_true("kestle_file_error" %in% want$e$class, info = paste(name, as))
      expect_gt(want$n, 10000)
      for (th in pipeline_threads()[-1L]) {
        expect_identical(handed(th), want, info = paste(name, as, th, format(block)))
      }
    }
  }
})

# Connections of each kind the readers know, made afresh for each read: a
# binary file connection, raw bytes, gzip bytes (decompressed by kestle), a
# text-mode file and a text connection (which has only lines to give).
pipeline_connections <- function(path, gz) {
  list(
    file_rb = function() file(path, "rb"),
    raw = function() rawConnection(readBin(path, "raw", file.size(path))),
    gz_raw = function() rawConnection(readBin(gz, "raw", file.size(gz))),
    text = function() file(path, "r"),
    lines = function() textConnection(readLines(path))
  )
}

# expr(con) on a connection of make(), closed afterwards.
on_connection <- function(make, expr) {
  con <- make()
  on.exit(close(con))
  expr(con)
}

test_that("a connection read on threads gives the values, chunks and tables of one thread", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  dir <- tempfile("kestle-pipeline-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  records <- pipeline_records()
  values <- ndjson_parse(records, threads = 1L)
  path <- file.path(dir, "a.jsonl")
  gz <- file.path(dir, "a.jsonl.gz")
  write_pipeline_file(records, path)
  write_pipeline_file(records, gz)
  windows <- list(
    all = list(args = list(), want = seq_along(records)),
    window = list(args = list(skip = 7, n_max = 151), want = 8:158),
    past_long = list(args = list(skip = 199, n_max = 3), want = 200:202),
    none = list(args = list(n_max = 0), want = integer()),
    at = list(args = list(at = "/s", skip = 3, n_max = 100), want = 4:103)
  )
  connections <- pipeline_connections(path, gz)
  for (kind in names(connections)) for (w in names(windows)) {
    args <- windows[[w]]$args
    rows <- windows[[w]]$want
    want <- if (is.null(args$at)) values[rows] else ndjson_parse(records[rows], at = args$at, threads = 1L)
    table <- ndjson_parse(records[rows], as = "data.frame", threads = 1L)
    for (th in pipeline_threads()) {
      info <- paste(kind, w, th)
      read <- function(...) on_connection(connections[[kind]], function(con) {
        do.call(ndjson_read, c(list(con, threads = th), args, list(...)))
      })
      expect_identical(read(), want, info = info)
      if (is.null(args$at)) {
        expect_identical(read(as = "data.frame"), table, info = info)
        tables <- list()
        read(as = "data.frame", chunk_size = 97, handler = function(x) tables[[length(tables) + 1L]] <<- x)
        expect_identical(tables, unname(lapply(split(rows, (seq_along(rows) - 1L) %/% 97L), function(i) {
          ndjson_parse(records[i], as = "data.frame", threads = 1L)
        })), info = info)
      }
      chunks <- list()
      n <- read(chunk_size = 37, handler = function(x) chunks[[length(chunks) + 1L]] <<- x)
      expect_identical(n, length(rows), info = info)
      expect_identical(chunks, unname(split(want, (seq_along(rows) - 1L) %/% 37L)), info = info)
    }
  }
})

test_that("a connection's refusal on threads is the first in its order, with its place", {
  withr_options <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  on.exit(options(withr_options))
  dir <- tempfile("kestle-pipeline-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  records <- pipeline_records()
  path <- file.path(dir, "a.jsonl")
  gz <- file.path(dir, "a.jsonl.gz")
  connections <- pipeline_connections(path, gz)
  # 203 and 204 (one task) are refused while the long task of 200 loads.
  cases <- list(later_task = c(203L, 204L), long_first = c(200L, 203L), first_line = 1L)
  for (name in names(cases)) {
    bad <- cases[[name]]
    lines <- records
    lines[bad] <- '{"id":}'
    write_pipeline_file(lines, path)
    write_pipeline_file(lines, gz)
    want <- pipeline_outcome(ndjson_parse(lines[[bad[[1L]]]]))
    want$record <- bad[[1L]]
    want$index <- NULL
    want <- want[c("class", sort(setdiff(names(want), "class")))]
    before <- ndjson_parse(records[seq_len(bad[[1L]] - 1L)], threads = 1L)
    for (kind in names(connections)) for (th in pipeline_threads()) {
      info <- paste(name, kind, th)
      expect_identical(pipeline_outcome(on_connection(connections[[kind]], function(con) {
        ndjson_read(con, threads = th)
      })), want, info = info)
      chunks <- list()
      got <- pipeline_outcome(on_connection(connections[[kind]], function(con) {
        ndjson_read(con, threads = th, chunk_size = 1,
                    handler = function(x) chunks[[length(chunks) + 1L]] <<- x)
      }))
      expect_identical(got, want, info = info)
      expect_identical(chunks, lapply(before, list), info = info)
    }
  }
})

test_that("a compressed input cut short hands on what one thread does, then its file error", {
  skip_if(instrumented())
  dir <- tempfile("kestle-pipeline-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # About 2.4 MB of text, its gzip cut to two thirds: the damage lies past
  # the first block of a MB, whose records each reader hands on first, one
  # by one; a refusal before it is the file error too.
  withr_options <- options(kestle.task_bytes = 4096)
  on.exit(options(withr_options), add = TRUE)
  records <- sprintf('{"id":%d,"x":%d,"s":"%s"}', 1:30000, (1:30000 * 7919) %% 10007, strrep("b", 50))
  full <- file.path(dir, "full.jsonl.gz")
  cut <- file.path(dir, "cut.jsonl.gz")
  for (bad in list(NULL, 5L)) {
    lines <- records
    lines[bad] <- "{"
    write_pipeline_file(lines, full)
    bytes <- readBin(full, "raw", file.size(full))
    writeBin(bytes[seq_len((length(bytes) * 2) %/% 3)], cut)
    sources <- list(file = function() cut, gz_raw = function() rawConnection(readBin(cut, "raw", 1e8)))
    for (kind in names(sources)) {
      outcome <- function(th) {
        handed <- 0
        input <- sources[[kind]]()
        on.exit(if (inherits(input, "connection")) close(input))
        e <- tryCatch(ndjson_read(input, threads = th, chunk_size = 1, handler = function(x) {
          handed <<- handed + 1
        }), error = function(e) e)
        list(handed = handed, class = class(e), code = e$code)
      }
      want <- outcome(1L)
      expect_identical(want$code, "truncated", info = kind)
      if (is.null(bad)) expect_gt(want$handed, 5000)
      for (th in pipeline_threads()[-1L]) {
        expect_identical(outcome(th), want, info = paste(kind, length(bad), th))
      }
    }
  }
})
