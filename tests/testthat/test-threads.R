# Worker threads load the texts; the main thread converts them in order. What
# comes out never depends on how many threads there are.

# Thread counts beyond CRAN's two only where the suite is run in full.
# Under memcheck and the sanitizers two threads stand for all: a memory
# error does not wait for a third, the ThreadSanitizer driver covers the
# pools on 1 to 7, and each count costs minutes there.
thread_counts <- function() {
  if (identical(Sys.getenv("NOT_CRAN"), "true") && !instrumented()) c(2L, 3L, 7L) else 2L
}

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

test_that("records read on threads are what one thread reads, refusals and handler chunks included", {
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
    two = list(`700` = "[", `20000` = "]"),
    # Longer than a block of the streamed array, escapes and all.
    long_middle = list(`15000` = sprintf('{"id":15000,"s":"%s"}', strrep('x\\",[', 300000)))
  )
  # Under memcheck each read of it takes most of a minute.
  if (instrumented()) breaks$long_middle <- NULL
  for (name in names(breaks)) {
    text <- lines
    for (at in names(breaks[[name]])) text[[as.integer(at)]] <- breaks[[name]][[at]]
    path <- file.path(dir, paste0(name, ".ndjson"))
    bytes <- charToRaw(paste0(text, "\n", collapse = ""))
    bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    # The same records as one array, read element by element.
    array_path <- file.path(dir, paste0(name, ".json"))
    bytes <- charToRaw(paste0("[", paste(text, collapse = ",\n"), "]"))
    bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, array_path)
    handed <- function(read) {
      got <- list()
      n <- read(function(x) got[[length(got) + 1L]] <<- x)
      list(n, got)
    }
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
      array = function(th) handed(function(f) json_read(array_path, chunk_size = 4000, threads = th,
                                                        handler = f)),
      array_table = function(th) handed(function(f) json_read(array_path, as = "data.frame",
                                                              chunk_size = 4000, threads = th,
                                                              handler = f)),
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

# Records of 1,100 (five tasks of 256 and some) in which each step of the
# type rule falls in a later task than the column's first values: a column
# first seen late, one that turns from integers to doubles, one that turns
# to a list, one that is all null, big integers, nested cells and text not in
# ASCII. Each carries a pad of escaped quotes, brackets and commas, so that
# the records as one array pass the size at which it is split.
type_rule_records <- function() {
  n <- 1100
  pad <- strrep('\\"],[{\\\\', 110)
  sprintf(paste0('{"id":%d,%s"num":%s,"kind":%s,"none":null,"big":%s,"cell":%s,',
                 '"text":"%s","pad":"%s"}'),
          seq_len(n),
          ifelse(seq_len(n) > 600, '"late":true,', ""),
          ifelse(seq_len(n) > 700, sprintf("%d.5", seq_len(n)), as.character(seq_len(n))),
          ifelse(seq_len(n) == 1000, '"x"', as.character(seq_len(n) %% 5)),
          ifelse(seq_len(n) %in% c(800, 1050), "9007199254740993", as.character(seq_len(n))),
          ifelse(seq_len(n) %% 2 == 0, '{"a":[1,"b",null]}', "[]"),
          ifelse(seq_len(n) %% 3 == 0, "\u00e9t\u00e9 \u4e2d", "plain"),
          pad)
}

test_that("each step of the type rule gives on threads what it gives on one", {
  skip_if_not_installed("bit64")
  lines <- type_rule_records()
  # One element far larger than the rest, in the middle of a task.
  lines[[400]] <- sprintf('{"id":400,"huge":"%s"}', strrep("[\\\"x,", 60000))
  doc <- paste0("[", paste(lines, collapse = ",\n "), "]")
  expect_gt(nchar(doc, "bytes"), 2^20)
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  for (bigint in c("refuse", "string", "integer64")) {
    reads <- list(
      doc_list = function(th) json_parse(doc, bigint = bigint, threads = th),
      doc_table = function(th) json_parse(doc, as = "data.frame", bigint = bigint, threads = th),
      doc_raw = function(th) json_parse(charToRaw(doc), as = "data.frame", bigint = bigint, threads = th),
      lines_table = function(th) ndjson_read(path, as = "data.frame", bigint = bigint, threads = th),
      lines_list = function(th) ndjson_parse(lines, bigint = bigint, threads = th))
    # A root array is split on one thread too: the document's reads must
    # give what the same records give as lines, which are never split.
    if (bigint != "refuse") {
      expect_identical(reads$doc_list(1L), reads$lines_list(1L), info = bigint)
      expect_identical(reads$doc_table(1L), reads$lines_table(1L), info = bigint)
    }
    for (read in names(reads)) {
      one <- outcome(reads[[read]](1L))
      if (bigint != "refuse" && read == "doc_table") {
        # The rule took each step: the checks above are not of empty reads.
        expect_identical(vapply(one[c("num", "kind", "none", "late", "cell", "text")], typeof, ""),
                         c(num = "double", kind = "list", none = "logical", late = "logical",
                           cell = "list", text = "character"))
        expect_identical(one$big[[800]], if (bigint == "string") "9007199254740993" else
                           bit64::as.integer64("9007199254740993"))
        expect_identical(nchar(one$huge[[400]]), 240000L)
      }
      for (th in thread_counts()) {
        expect_identical(outcome(reads[[read]](th)), one, info = paste(bigint, read, th))
      }
    }
  }
})

test_that("one array split among threads refuses what one thread refuses, as it does", {
  # Records that convert cleanly but for the fault each document puts in.
  lines <- gsub("9007199254740993", "1", type_rule_records(), fixed = TRUE)
  array_of <- function(x) paste0("[", paste(x, collapse = ","), "]")
  docs <- list(
    syntax_middle = array_of(replace(lines, 550, '{"id":550,"pad":}')),
    # A load failure late wins over a refusal made converting an early one.
    wide_then_syntax = array_of(replace(replace(lines, 2, '{"id":9007199254740993}'), 1090, "{]")),
    wide_only = array_of(replace(lines, 900, '{"id":9007199254740993}')),
    not_a_row = array_of(replace(lines, 700, "[1]")),
    duplicate_key = array_of(replace(lines, 300, '{"a":1,"a":2}')),
    between = sub(",", ",,", array_of(lines), fixed = TRUE),
    after_end = paste0(array_of(lines), " ]"),
    unclosed = sub("]$", "", array_of(lines)),
    # An element as deep as a whole read allows, but one level inside
    # the root: refused, and it holds no other fault.
    too_deep = array_of(c(lines, paste0(strrep("[", 1024), strrep("]", 1024)))),
    nul = array_of(replace(lines, 800, "1\u0001"))
  )
  # The code each read gives on one thread (as lists, then as a data frame;
  # NULL: a value), so that each document is refused for its own fault.
  codes <- list(syntax_middle = "invalid_syntax", wide_then_syntax = "invalid_syntax",
                wide_only = "integer_precision", not_a_row = list(NULL, "not_an_object"),
                duplicate_key = "duplicate_key", between = "invalid_syntax",
                after_end = "end_of_input_expected", unclosed = "premature_end_of_input",
                too_deep = list("depth_limit", "not_an_object"), nul = "null_character")
  for (name in names(docs)) {
    raw <- charToRaw(docs[[name]])
    raw[raw == as.raw(1)] <- as.raw(0)
    for (as in c("list", "data.frame")) {
      one <- outcome(json_parse(raw, as = as, threads = 1L))
      code <- rep(codes[[name]], length.out = 2)[[match(as, c("list", "data.frame"))]]
      expect_identical(one$code, code, info = paste(name, as))
      for (th in thread_counts()) {
        expect_identical(outcome(json_parse(raw, as = as, threads = th)), one,
                         info = paste(name, as, th))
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

test_that("an element that is no text is refused in its turn on threads, after those before it", {
  # Each case puts faults in texts of a few tasks, or of two pieces, and
  # names the element one thread refuses first.
  pieces <- 65536 + 300
  bytes <- `Encoding<-`('{"a":"\xe9"}', "bytes")
  cases <- list(
    syntax_then_na = list(faults = list(`2` = '{"a":', `3` = NA_character_), refused = 2),
    precision_then_bytes = list(faults = list(`300` = '{"a":9007199254740993}', `301` = bytes),
                                refused = 300),
    na_then_syntax = list(faults = list(`1000` = NA_character_, `1001` = "["), refused = 1000),
    not_text_in_list = list(faults = list(`700` = "[", `701` = 1), refused = 700),
    na_in_second_piece = list(faults = list(`65600` = NA_character_), refused = 65600, n = pieces),
    not_text_first = list(faults = list(`65537` = NULL, `65538` = "["), refused = 65537, n = pieces)
  )
  for (name in names(cases)) {
    faults <- cases[[name]]$faults
    n <- if (is.null(cases[[name]]$n)) 1500 else cases[[name]]$n
    text <- sprintf('{"a":%d}', seq_len(n))
    x <- if (all(vapply(faults, is.character, NA))) text else as.list(text)
    for (at in names(faults)) {
      if (is.list(x)) x[as.integer(at)] <- list(faults[[at]]) else x[[as.integer(at)]] <- faults[[at]]
    }
    expect_identical(is.list(x), name %in% c("not_text_in_list", "not_text_first"), info = name)
    reads <- list(table = function(th) ndjson_parse(x, as = "data.frame", threads = th))
    # A list refused on threads is read again element by element, in R:
    # slow for two pieces of texts.
    if (n < pieces) reads$list <- function(th) ndjson_parse(x, threads = th)
    for (read in names(reads)) {
      one <- outcome(reads[[read]](1L))
      expect_identical(one$index, as.integer(cases[[name]]$refused), info = paste(name, read))
      for (th in thread_counts()) {
        expect_identical(outcome(reads[[read]](th)), one, info = paste(name, read, th))
      }
    }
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
    # The rest of a refused record is stepped over, text and all: read as
    # steps, this text would send the step 2 GB away.
    key_twice_then_text = local({
      x <- records
      x[[2100]] <- list(a = 1, a = 2, b = "s\x7f\x7f\x7f\x7f", c = "d")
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

test_that("a read asked for two threads runs two workers, and one thread none", {
  skip_if_not(dir.exists("/proc/self/task"))
  tasks_now <- function() list.files("/proc/self/task")
  # Whether a thread blocks SIGINT (signal 2, the mask's second bit), so
  # that an interrupt reaches R's thread alone; NA once it has ended.
  blocks_interrupt <- function(task) {
    status <- tryCatch(readLines(file.path("/proc/self/task", task, "status")),
                       error = function(e) NULL, warning = function(w) NULL)
    mask <- sub("^SigBlk:\\s*", "", grep("^SigBlk:", status, value = TRUE))
    if (length(mask) != 1L) return(NA)
    bitwAnd(strtoi(substring(mask, nchar(mask)), 16L), 2L) == 2L
  }
  # Twenty tasks of texts, refused in the second: the refusal is raised
  # while the workers wait for room to load ahead, so a calling handler
  # sees them. (The list readers catch their refusal and read again on one
  # thread to name it; the tables and the streamed array do not.)
  n <- 20L * 256L
  lines <- sprintf('{"a":%d,"s":"%s"}', seq_len(n), strrep("x", 200))
  lines[300] <- '{"a":9007199254740993,"s":"x"}'
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  array_path <- tempfile(fileext = ".json")
  on.exit(unlink(array_path), add = TRUE)
  writeLines(paste0("[", paste(lines, collapse = ","), "]"), array_path)
  reads <- list(
    texts = function(th) ndjson_parse(lines, as = "data.frame", threads = th),
    streamed = function(th) json_read(array_path, handler = function(x) NULL, threads = th),
    streamed_table = function(th) json_read(array_path, as = "data.frame", handler = function(x) NULL,
                                            threads = th)
  )
  for (read in names(reads)) {
    seen <- list()
    for (th in 1:2) {
      before <- tasks_now()
      started <- blocked <- NULL
      e <- tryCatch(withCallingHandlers(reads[[read]](th), kestle_parse_error = function(e) {
        if (is.null(started)) {
          started <<- setdiff(tasks_now(), before)
          blocked <<- vapply(started, blocks_interrupt, NA)
        }
      }), kestle_parse_error = identity)
      expect_true(length(started) %in% (if (th == 1L) 0L else 2L), info = paste(read, th))
      expect_true(all(blocked, na.rm = TRUE), info = paste(read, th))
      seen[[th]] <- e[c("message", "code", "path")]
    }
    expect_identical(seen[[2]], seen[[1]], info = read)
    expect_identical(seen[[1]]$code, "integer_precision", info = read)
  }
})

test_that("lists of records written on threads refuse nesting past 1024 where one thread does", {
  n <- 3000 # many tasks of records
  records <- lapply(seq_len(n), function(i) list(id = i))
  around <- function(k, inner) paste0(strrep("[", k), inner, strrep("]", k))
  # Records of 1024 containers, and of 1025: an object around arrays, and
  # arrays alone; the innermost an empty list or a vector.
  for (innermost in list(list(), c(1L, 2L))) {
    inner <- if (length(innermost)) "[1,2]" else "[]"
    deep <- list(
      object_1024 = list(list(d = nested_lists(1022, innermost)), paste0('{"d":', around(1022, inner), "}")),
      object_1025 = list(list(d = nested_lists(1023, innermost)), NULL),
      array_1024 = list(nested_lists(1023, innermost), around(1023, inner)),
      array_1025 = list(nested_lists(1024, innermost), NULL)
    )
    for (name in names(deep)) {
      x <- records
      x[[1700]] <- deep[[name]][[1]]
      for (th in c(1L, 2L)) {
        got <- tryCatch(ndjson_encode(x, threads = th), kestle_encode_error = conditionMessage)
        info <- paste(name, inner, th)
        if (is.null(deep[[name]][[2]])) {
          expect_match(got[[1]], "^element 1700: nesting depth exceeds 1024", info = info)
        } else {
          expect_identical(got, c(sprintf('{"id":%d}', 1:1699), deep[[name]][[2]], sprintf('{"id":%d}', 1701:n)),
                           info = info)
        }
      }
    }
  }
})

test_that("the default number of threads stops where more workers stop helping; a count given is kept", {
  # The machine's cores as the package counted them, and the check's limit,
  # put back whatever the test's machine has.
  machine <- kestle:::machine
  cores <- machine$cores
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit({
    machine$cores <- cores
    if (is.na(limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else Sys.setenv(`_R_CHECK_LIMIT_CORES_` = limit)
  })
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  # machine cores, what is asked for, for a read and for a write
  cases <- list(
    list(1L, NULL, 1L, 1L),
    list(2L, NULL, 2L, 2L),
    list(15L, NULL, 8L, 15L),
    list(64L, NULL, 8L, 16L),
    list(64L, 12, 12L, 12L),
    list(2L, 64, 64L, 64L),
    list(15L, 1, 1L, 1L)
  )
  for (case in cases) {
    machine$cores <- case[[1]]
    info <- paste(case[[1]], "cores, threads =", format(case[[2]]))
    expect_identical(kestle:::check_threads(case[[2]]), case[[3]], info = info)
    expect_identical(kestle:::check_threads(case[[2]], kestle:::write_ceiling), case[[4]], info = info)
  }
  # Under R CMD check's limit, two, whatever the kind.
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  machine$cores <- 64L
  expect_identical(kestle:::check_threads(NULL), 2L)
  expect_identical(kestle:::check_threads(NULL, kestle:::write_ceiling), 2L)
})

test_that("the default number of threads counts the cores the process may run on", {
  skip_if(!nzchar(Sys.which("taskset")) || parallel::detectCores() < 3, "needs taskset and 3 cores")
  counts <- "cat(kestle:::check_threads(NULL), kestle:::check_threads(NULL, kestle:::write_ceiling), '\\n')"
  expect_identical(run_child(counts, prefix = "env -u _R_CHECK_LIMIT_CORES_ taskset -c 0,1"), "2 2 ")
  expect_identical(run_child(counts, prefix = "env -u _R_CHECK_LIMIT_CORES_ taskset -c 0"), "1 1 ")
})

test_that("data frames with list cells of plain data are written on threads as on one", {
  n <- 5000L # three blocks of rows
  cells <- rep(list(list(1L, "a"), list(k = "\u00e9t\u00e9", v = list(x = 2.5, y = list())), list(),
                    NULL, c("x", "\u4e2d"), list(list(list(TRUE))), structure(c(1, 2), class = "integer64"),
                    setNames(list(), character(0)), 0.25), length.out = n)
  cells[[4000]] <- list(d = 0.1 + 0.2) # 17 digits in one cell only
  df <- data.frame(id = seq_len(n), r = seq_len(n) / 4, s = rep(c("a", "\u00fc"), length.out = n))
  df$cell <- cells
  df$more <- rep(list(1:3, "b"), length.out = n)
  path <- tempfile()
  on.exit(unlink(path))
  writers <- list(
    json_encode = function(th, rows) json_encode(df, threads = th, rows = rows),
    ndjson_encode = function(th, rows) ndjson_encode(df, threads = th, rows = rows),
    json_write = function(th, rows) {
      json_write(df, path, threads = th, rows = rows)
      readBin(path, "raw", file.size(path))
    },
    ndjson_write = function(th, rows) {
      ndjson_write(df, path, threads = th, rows = rows)
      readBin(path, "raw", file.size(path))
    }
  )
  for (writer in names(writers)) {
    for (rows in c("objects", "arrays")) {
      one <- writers[[writer]](1L, rows)
      for (th in c(2L, 3L, 8L)) expect_identical(writers[[writer]](th, rows), one, info = paste(writer, rows, th))
    }
  }
  # The one 17-digit double is written in full wherever it stands.
  expect_match(json_encode(df, threads = 2L), '{"d":0.30000000000000004}', fixed = TRUE)
  expect_match(ndjson_encode(df, threads = 2L)[[4000]], '{"d":0.30000000000000004}', fixed = TRUE)
})

test_that("a list cell refused on threads is refused as on one thread", {
  n <- 5000L
  refused <- list(
    na = list(a = NA),
    classed = structure(list(1), class = "thing"),
    key_twice_then_text = list(a = 1, a = 2, b = "s\x7f\x7f\x7f\x7f"),
    deep = NULL # 1025 containers deep with the row (and the array of rows)
  )
  for (name in names(refused)) {
    for (writer in c("json_encode", "ndjson_encode")) {
      df <- data.frame(id = seq_len(n))
      df$cell <- rep(list(list(1L)), n)
      df$cell[[3500]] <- if (name == "deep") nested_lists(if (writer == "json_encode") 1022 else 1023) else refused[[name]]
      seen <- list()
      for (th in c(1L, 2L, 8L)) {
        e <- tryCatch(get(writer)(df, threads = th), kestle_encode_error = identity)
        expect_s3_class(e, "kestle_encode_error")
        seen[[length(seen) + 1L]] <- unclass(e)[setdiff(names(e), "call")]
      }
      for (k in 2:3) expect_identical(seen[[k]], seen[[1]], info = paste(name, writer))
      if (name == "deep") expect_match(seen[[1]]$message, "nesting depth exceeds 1024")
    }
  }
})

test_that("a file's records are loaded by the pipeline's workers", {
  skip_if_not(file.exists("/proc/self/stat"))
  # CPU ticks of the process's other threads (those that ended count too):
  # a file's refusal is raised once its pipeline's threads have ended.
  ticks <- function(path) sum(as.numeric(strsplit(sub(".*\\) ", "", readLines(path)), " ")[[1]][12:13]))
  others <- function() ticks("/proc/self/stat") - ticks(sprintf("/proc/self/task/%d/stat", Sys.getpid()))
  n <- if (instrumented()) 60000L else 300000L
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  ndjson_write(data.frame(id = seq_len(n), name = sprintf("name %d", seq_len(n)), score = seq_len(n) / 7),
               path)
  used <- function(as, th) {
    before <- others()
    ndjson_read(path, as = as, threads = th)
    others() - before
  }
  # A tick or two apart with no worker; two workers take some thirty here.
  for (as in c("list", "data.frame")) {
    expect_lt(used(as, 1L), 5)
    expect_gt(used(as, 2L), 8)
  }
})

test_that("list cells of plain data are written by the workers", {
  skip_if_not(file.exists("/proc/self/stat"))
  # CPU ticks of the process's other threads (those that ended count too).
  ticks <- function(path) sum(as.numeric(strsplit(sub(".*\\) ", "", readLines(path)), " ")[[1]][12:13]))
  others <- function() ticks("/proc/self/stat") - ticks(sprintf("/proc/self/task/%d/stat", Sys.getpid()))
  n <- if (instrumented()) 50000L else 200000L
  df <- data.frame(id = seq_len(n))
  df$cell <- rep(list(list(a = "some text to write", b = list(1.5, 2L, TRUE))), n)
  used <- function(th) {
    before <- others()
    ndjson_encode(df, threads = th)
    others() - before
  }
  # The two counts are read apart, so differ by a tick or two with no worker;
  # two workers take some fifty on this table (and more, instrumented, on a
  # quarter of it).
  expect_lt(used(1L), 5)
  expect_gt(used(2L), 8)
})
