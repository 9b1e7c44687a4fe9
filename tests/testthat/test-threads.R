# Worker threads load the texts; the main thread converts them in order. What
# comes out never depends on how many threads there are.

# Thread counts beyond CRAN's two only where the suite is run in full.
thread_counts <- function() if (identical(Sys.getenv("NOT_CRAN"), "true")) c(2L, 3L, 7L) else 2L

# The value of expr, or the fields of the condition it raised.
outcome <- function(expr) {
  tryCatch(expr, error = function(e) {
    fields <- unclass(e)
    fields$call <- NULL
    c(list(class = class(e)), fields[order(names(fields))])
  })
}

# Each write of each input, on every thread count, against one thread: the
# same bytes, or the same refusal (a file's temporary name aside).
expect_writes_as_one_thread <- function(inputs, writes) {
  for (name in names(inputs)) {
    for (write in names(writes)) {
      one <- outcome(writes[[write]](inputs[[name]], 1L))
      for (th in thread_counts()) {
        got <- outcome(writes[[write]](inputs[[name]], th))
        if (write == "lines" && is.list(got)) got$file <- one$file
        expect_identical(got, one, info = paste(name, write, th))
      }
    }
  }
}

test_that("records read on threads are what one thread reads, refusals included", {
  dir <- tempfile("kestle-threads-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(11)
  n <- 30000 # several read blocks, each many tasks of lines
  lines <- sprintf('{"id":%d,"name":"n%d","score":%s,"ok":%s,"tags":[%d]}', seq_len(n),
                   seq_len(n) %% 97, format(seq_len(n) / 7, digits = 17),
                   ifelse(seq_len(n) %% 3 == 0, "true", "false"), seq_len(n))
  # A refusal of each kind, in the first task, inside a block, in the last
  # block and on the last line.
  breaks <- list(
    none = list(),
    syntax_first = list(`3` = '{"id":3,'),
    precision_middle = list(`5000` = '{"id":9007199254740993}'),
    nul_late = list(`25000` = "1\u00010"),
    # A NUL the library drops after a number: the text loads, and the
    # worker's own look for a NUL refuses it.
    nul_loaded = list(`26000` = "1\u0001"),
    type_last = list(`30000` = '{"id":"x"}'),
    two = list(`700` = "[", `20000` = "]")
  )
  for (name in names(breaks)) {
    text <- lines
    for (at in names(breaks[[name]])) text[[as.integer(at)]] <- breaks[[name]][[at]]
    path <- file.path(dir, paste0(name, ".ndjson"))
    bytes <- charToRaw(paste0(text, "\n", collapse = ""))
    bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    declared <- list(id = integer(), name = character(), score = double(), ok = logical(),
                     tags = list())
    reads <- list(
      list = function(th) ndjson_read(path, threads = th),
      table = function(th) ndjson_read(path, as = "data.frame", threads = th),
      declared = function(th) ndjson_read(path, as = "data.frame", columns = declared, threads = th),
      chunks = function(th) {
        got <- list()
        n <- ndjson_read(path, as = "data.frame", chunk_size = 4000, threads = th,
                         handler = function(df) got[[length(got) + 1L]] <<- df)
        list(n, got)
      },
      range = function(th) ndjson_read(path, range = c(100000, 2e6), threads = th),
      texts = function(th) ndjson_parse(text, threads = th),
      text_table = function(th) ndjson_parse(text, as = "data.frame", threads = th),
      raw = function(th) ndjson_parse(raw_texts, threads = th),
      raw_table = function(th) ndjson_parse(raw_texts, as = "data.frame", threads = th)
    )
    # Raw texts take the road of the texts; the NUL a worker finds is theirs.
    if (name %in% c("none", "nul_loaded")) {
      raw_texts <- lapply(text, function(t) {
        b <- charToRaw(t)
        b[b == as.raw(1)] <- as.raw(0)
        b
      })
    } else {
      reads$raw <- reads$raw_table <- NULL
    }
    for (read in names(reads)) {
      one <- outcome(reads[[read]](1L))
      for (th in thread_counts()) {
        expect_identical(outcome(reads[[read]](th)), one, info = paste(name, read, th))
      }
    }
  }
})

test_that("texts past one piece of 65,536 are read on threads from their own place", {
  # Every record names its own index, so a piece read from the wrong place
  # shows: one piece and a few tasks more.
  n <- 65536 + 1000
  text <- sprintf('{"i":%d,"s":"r%d"}', seq_len(n), seq_len(n))
  raw_texts <- lapply(text, charToRaw)
  reads <- list(
    texts = function(th) ndjson_parse(text, threads = th),
    table = function(th) ndjson_parse(text, as = "data.frame", threads = th),
    raw = function(th) ndjson_parse(raw_texts, threads = th),
    raw_table = function(th) ndjson_parse(raw_texts, as = "data.frame", threads = th))
  one <- lapply(reads, function(read) read(1L))
  expect_identical(one$table$i, seq_len(n))
  for (read in names(reads)) {
    expect_identical(reads[[read]](2L), one[[read]], info = read)
  }
})

test_that("an error in a handler or a conversion midway leaves no thread behind", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(sprintf('{"i":%d}', 1:20000), path)
  for (th in thread_counts()) {
    calls <- 0
    expect_error(ndjson_read(path, chunk_size = 1000, threads = th, handler = function(x) {
      calls <<- calls + 1
      if (calls == 3) stop("enough")
    }), "enough")
    expect_identical(calls, 3)
    # The next read in the same session is whole.
    expect_identical(nrow(ndjson_read(path, as = "data.frame", threads = th)), 20000L)
  }
  expect_error(ndjson_read(path, threads = 0), "`threads` must be")
  expect_error(ndjson_parse("1", threads = NA), "`threads` must be")
  expect_error(json_parse("1", threads = 1.5), "`threads` must be")
})

test_that("rows written on threads are byte for byte what one thread writes, refusals included", {
  skip_if_not_installed("bit64")
  n <- 9000 # several blocks of rows
  set.seed(5)
  base <- data.frame(
    id = seq_len(n),
    score = c(2^60, 1.5, NA, -0, 1e-300, round(runif(n - 5) * 100, 3)),
    ok = c(NA, runif(n - 1) > 0.5),
    name = c(NA, "caf\u00e9", "\"quoted\"\n", sprintf("n%d", 4:n)),
    wide = bit64::as.integer64(c(NA, "9223372036854775807", seq_len(n - 2)))
  )
  latin1 <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")
  bytes <- "x"
  Encoding(bytes) <- "bytes"
  with_cell <- function(column, row, value) {
    df <- base
    df[[column]][[row]] <- value
    df
  }
  frames <- list(
    plain = base,
    latin1 = with_cell("name", 4000, latin1),
    nan_late = with_cell("score", 8500, NaN),
    inf_first = with_cell("score", 1, Inf),
    bytes = with_cell("name", 5000, bytes),
    list_column = local({
      df <- base
      df$l <- as.list(seq_len(n))
      df
    })
  )
  frames$nan_twice <- with_cell("score", 3000, NaN)
  frames$nan_twice$score[[7000]] <- NaN
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writes <- list(
    document = function(df, th) json_encode(df, threads = th),
    pretty = function(df, th) json_encode(df, pretty = TRUE, threads = th),
    texts = function(df, th) ndjson_encode(df, threads = th),
    lines = function(df, th) {
      ndjson_write(df, path, threads = th)
      readBin(path, "raw", file.size(path))
    }
  )
  expect_writes_as_one_thread(frames, writes)
})

test_that("lists of records written on threads are byte for byte what one thread writes", {
  n <- 3000 # many tasks of records, each slot used again
  latin1 <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")
  bad_utf8 <- "a\xffb"
  Encoding(bad_utf8) <- "UTF-8"
  records <- lapply(seq_len(n), function(i) {
    list(id = i, name = if (i %% 5 == 0) latin1 else paste0("n", i), score = i / 7,
         tags = as.list(seq_len(i %% 4)), nested = list(ok = i %% 2 == 0, none = NULL))
  })
  with_value <- function(at, value) {
    for (i in at) records[[i]]$score <- value
    records
  }
  lists <- list(
    plain = records,
    # A record far longer than the rest, past a worker's first buffer.
    long = local({
      x <- records
      x[[1500]]$name <- strrep("y", 200000)
      x
    }),
    na_first = with_value(1, NA),
    nan_late = with_value(2900, NaN),
    two = with_value(c(700, 2000), Inf),
    # What only the library finds, on a worker: text that is not UTF-8, a
    # key given twice.
    not_utf8 = local({
      x <- records
      x[[1800]]$name <- bad_utf8
      x
    }),
    bad_key = local({
      x <- records
      x[[1200]] <- setNames(list(1, 2), c("k", bad_utf8))
      x
    }),
    key_twice = local({
      x <- records
      x[[2100]] <- list(a = 1, a = 2)
      x
    }),
    named_vector = local({
      x <- records
      x[[1500]]$v <- c(a = 1, b = 2)
      x
    }),
    # Written by the one-thread encoder in their place.
    nested_table = local({
      x <- records
      x[[300]]$rows <- data.frame(a = 1:2, b = c("x", NA))
      x[[301]]$rows <- x[[300]]$rows
      x
    }),
    date = local({
      x <- records
      x[[2700]]$when <- as.Date("2024-01-31")
      x
    }),
    # Refused by one thread, so never written by a worker either.
    deep = local({
      x <- records
      x[[1000]]$deep <- nested_lists(1030)
      x
    }),
    attributed = local({
      x <- records
      x[[2200]] <- structure(list(a = 1), note = "x")
      x
    })
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    lists$wide <- lapply(records, function(r) c(r, list(big = bit64::as.integer64("9223372036854775807"))))
    lists$wide_na <- lists$wide
    lists$wide_na[[1600]]$big <- bit64::as.integer64(NA)
  }
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writes <- list(
    texts = function(x, th) ndjson_encode(x, threads = th),
    lines = function(x, th) {
      ndjson_write(x, path, threads = th)
      readBin(path, "raw", file.size(path))
    }
  )
  expect_writes_as_one_thread(lists, writes)
})

test_that("no more workers start than there are tasks", {
  # Each worker brings room for the tasks it takes ahead: a thousand of them
  # for two tasks of records would take some 140 MB more than one thread.
  peak <- function(threads) {
    out <- run_child(c(
      "x <- rep('{\"a\":1}', 257)",
      sprintf("r <- ndjson_parse(x, threads = %dL)", threads),
      sprintf("e <- ndjson_encode(r, threads = %dL)", threads),
      sprintf("d <- ndjson_encode(data.frame(a = 1:5000), threads = %dL)", threads),
      "cat(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('VmHWM', readLines('/proc/self/status'), value = TRUE)), '\\n')"))
    as.numeric(out[length(out)]) / 1024
  }
  expect_lt(peak(1024L) - peak(1L), 32)
})
