# Tables from column blocks: workers sort each task of records into typed
# columns, and R's thread applies the type rule to them in task order. One
# thread reads record by record from tapes: every table, type and refusal
# on threads must be the one that road gives.

block_thread_counts <- function() {
  if (identical(Sys.getenv("NOT_CRAN"), "true") && !instrumented()) c(2L, 3L, 8L, 15L, 64L) else 2L
}

block_outcome <- function(expr) {
  tryCatch(expr, error = function(e) {
    fields <- unclass(e)
    fields$call <- NULL
    c(list(class = class(e)), fields[order(names(fields))])
  })
}

# n flat records; record i of the returned texts may be replaced. Tasks are
# 256 records, so a change at 256 * k + 1 comes first in task k.
block_records <- function(n) {
  set.seed(44)
  tags <- c("alpha", "b\u00eata", "\u65e5\u672c", "delta")
  sprintf('{"id":%d,"name":"n\u00e9%d","score":%s,"ok":%s,"tag":"%s"}', seq_len(n),
          seq_len(n) %% 700L, format(round(runif(n, 0, 100), 2)),
          ifelse(seq_len(n) %% 3L == 0L, "true", "false"), tags[seq_len(n) %% 4L + 1L])
}

test_that("tables from column blocks are what one thread reads, each step of the type rule across a task boundary", {
  skip_if_not_installed("bit64")
  n <- if (instrumented()) 3000L else 70000L
  base <- block_records(n)
  # Each step at the first record of a late task or within one, after a task of the
  # column's first kind; `late` comes first in a late task, `none` is null
  # throughout, and each kind's cell meets the others in a list.
  put <- function(x, at, text) replace(x, at, text)
  steps <- base
  steps[seq(1, 2000, 2)] <- sprintf('{"id":%d,"none":null,"wide":1,"big":2,"mix":true,"realbig":0.5,"hb":9007199254740993,"ir":1}', seq(1, 2000, 2))
  steps <- put(steps, 513, '{"wide":3000000000,"name":null,"none":null}')
  steps <- put(steps, 600, '{"ir":2.5}')
  steps <- put(steps, 1400, '{"ir":"s"}')
  steps <- put(steps, 800, '{"big":9007199254740993,"mix":1}')
  steps <- put(steps, 1100, '{"realbig":9007199254740993,"mix":"x","hb":7}')
  steps <- put(steps, 1281, '{"late":[1,{"a":"\u00e9"}],"mix":[null],"tag":2.5}')
  steps <- put(steps, 1537, '{"wide":2.5,"big":-9007199254740993,"late":{"b":null},"id":"one"}')
  steps <- put(steps, 1800, '{"mix":{"x":1},"ok":null}')
  reads <- list(
    texts = function(x, th, ...) ndjson_parse(x, as = "data.frame", threads = th, ...),
    file = function(x, th, ...) {
      path <- tempfile(fileext = ".ndjson")
      on.exit(unlink(path))
      writeLines(x, path, useBytes = TRUE)
      ndjson_read(path, as = "data.frame", threads = th, ...)
    },
    document = function(x, th, ...) {
      json_parse(paste0("[", paste(x, collapse = ","), "]"), as = "data.frame", threads = th, ...)
    })
  for (bigint in c("string", "integer64")) {
    for (read in names(reads)) {
      for (input in list(base, steps)) {
        one <- reads[[read]](input, 1L, bigint = bigint)
        for (th in block_thread_counts())
          expect_identical(reads[[read]](input, th, bigint = bigint), one, info = paste(bigint, read, th))
      }
    }
  }
  # The steps were taken: the checks above are not of columns that stayed put.
  one <- ndjson_parse(steps, as = "data.frame", threads = 1L, bigint = "string")
  expect_identical(nrow(one), n)
  expect_identical(vapply(one[c("id", "wide", "big", "mix", "realbig", "hb", "none", "late", "tag", "name")], typeof, ""),
                   c(id = "list", wide = "double", big = "character", mix = "list", realbig = "list",
                     hb = "character", none = "logical", late = "list", tag = "list", name = "character"))
  expect_identical(one$mix[c(1, 800, 1100, 1800)], list(TRUE, 1L, "x", list(x = 1L)))
  expect_identical(one$id[c(1, 1537)], list(1L, "one"))
  expect_identical(one$ir[c(1, 600, 1400)], list(1L, 2.5, "s"))
  expect_identical(one$tag[c(1282, 1281)], list("\u65e5\u672c", 2.5))
})

test_that("refusals on column blocks are one thread's: a late load failure, a row that is not an object, bigint, declared columns", {
  n <- if (instrumented()) 1500L else 6000L
  base <- block_records(n)
  late <- 1300L
  declared <- list(id = integer(), name = character(), score = double(), ok = logical())
  cases <- list(
    syntax = list(replace(base, late, '{"id":'), list()),
    not_an_object = list(replace(base, late, "[1,2]"), list()),
    huge_refused = list(replace(base, late, '{"id":9007199254740993}'), list()),
    integer64_na = list(replace(base, late, '{"id":-9223372036854775808}'), list(bigint = "integer64")),
    # Two refused cells of a task, the earlier record's in the later column.
    huge_nested = list(replace(replace(base, late, '{"cell":[9007199254740993]}'), late - 5L,
                               '{"cell":1,"z":{"a":-9007199254740993}}'), list()),
    declared_kind = list(replace(base, late, '{"id":1,"ok":"yes"}'), list(columns = declared)),
    declared_huge = list(replace(base, late, '{"id":9007199254740993}'), list(columns = declared, bigint = "string")),
    declared_ok = list(replace(base, late, '{"id":2,"extra":"x","score":3}'), list(columns = declared)),
    dates = list(replace(base, late, '{"when":"2024-02-30"}'),
                 list(columns = list(id = integer(), when = as.Date(character()))))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    args <- cases[[name]][[2]]
    one <- block_outcome(do.call(ndjson_parse, c(list(x, as = "data.frame", threads = 1L), args)))
    if (name == "declared_ok") expect_identical(names(one), names(declared)) else expect_true("class" %in% names(one), info = name)
    for (th in block_thread_counts())
      expect_identical(block_outcome(do.call(ndjson_parse, c(list(x, as = "data.frame", threads = th), args))),
                       one, info = paste(name, th))
  }
})

test_that("array rows, flattening and a pointer read on threads as on one thread", {
  n <- if (instrumented()) 1500L else 4000L
  cols <- list(id = integer(), name = character())
  rows <- sprintf('[%d,"r\u00e9%d"]', seq_len(n), seq_len(n) %% 50L)
  mixed <- replace(block_records(n), 1300, '{"id":5,"name":"x"}')
  mixed[seq(2, n, 7)] <- sprintf('[%d,"a"]', seq(2, n, 7))
  nested <- sprintf('{"id":%d,"p":{"q":%d,"r":{"s":"t%d"}}}', seq_len(n), seq_len(n), seq_len(n) %% 9L)
  nested[1500] <- '{"id":1,"p":{"q":"late","z":true}}'
  reads <- list(
    array_rows = function(th) ndjson_parse(rows, as = "data.frame", columns = cols, threads = th),
    mixed_rows = function(th) ndjson_parse(mixed, as = "data.frame", columns = cols, threads = th),
    flatten = function(th) ndjson_parse(nested, as = "data.frame", flatten = TRUE, threads = th),
    at = function(th) ndjson_parse(nested, as = "data.frame", at = "/p", threads = th),
    # A cell as deep as a whole read allows, in an element one level inside
    # the document: refused there, and not in a text of its own.
    deep_element = function(th) block_outcome(json_parse(paste0("[", paste(deep, collapse = ","), "]"),
                                                         as = "data.frame", threads = th)),
    deep_text = function(th) ndjson_parse(deep, as = "data.frame", threads = th))
  # A document of 1 MiB or more is split among the threads.
  deep <- c(block_records(20000L), paste0('{"d":', strrep("[", 1023), strrep("]", 1023), "}"))
  for (read in names(reads)) {
    one <- reads[[read]](1L)
    if (read == "deep_element") expect_identical(one$code, "depth_limit")
    else if (read == "deep_text") expect_identical(nrow(one), 20001L)
    else expect_identical(nrow(one), n)
    for (th in block_thread_counts())
      expect_identical(reads[[read]](th), one, info = paste(read, th))
  }
})

# Each read of each input's records on every thread count against one
# thread's: the same table, or the same refusal. A read is given the texts
# and a file of them, which is read in tasks of about 1 KiB, so that its
# records too make many blocks.
expect_blocks_as_one_thread <- function(inputs, reads) {
  old <- options(kestle.task_bytes = 1024)
  path <- tempfile(fileext = ".ndjson")
  on.exit({
    options(old)
    unlink(path)
  })
  for (name in names(inputs)) {
    writeLines(inputs[[name]], path, useBytes = TRUE)
    for (read in names(reads)) {
      one <- block_outcome(reads[[read]](inputs[[name]], path, 1L))
      for (th in block_thread_counts())
        expect_identical(block_outcome(reads[[read]](inputs[[name]], path, th)), one,
                         info = paste(name, read, th))
    }
  }
}

# The records, repeated, as one array of more than 1 MiB, which is split
# among the threads.
as_split_document <- function(x) {
  copies <- ceiling(2^20 / sum(nchar(x, "bytes") + 1)) + 1
  paste0("[", paste(rep(x, copies), collapse = ","), "]")
}

test_that("columns of a form are checked and converted on the workers as on one thread, refusals in late tasks too", {
  n <- if (instrumented()) 1500L else 3000L
  i <- seq_len(n)
  # A record of the task before the last one, which follows many tasks.
  late <- (n %/% 256L - 1L) * 256L + 240L
  days <- as.Date("1999-12-25") + i * 7L
  stamps <- sprintf("%sT%02d:%02d:%02d%s", format(days), i %% 24L, i %% 60L, (i * 7L) %% 60L,
                    c("Z", ".25Z", "+05:30", "-00:45")[i %% 4L + 1L])
  labels <- c("l\u00f6w", "mid", "\u9ad8")
  # Codes in another order than the labels first come.
  levels <- c(labels[[3L]], "unused", labels[[1L]], labels[[2L]])
  # `seen` is first named in a late task.
  seen <- late - 900L
  base <- sprintf('{"id":%d,"day":"%s","at":"%s","lvl":"%s"%s}', i, format(days), stamps,
                  labels[i %% 3L + 1L], ifelse(i >= seen, ',"seen":"2024-02-29"', ""))
  base[seq(5L, n, 11L)] <- sprintf('{"id":%d,"day":null,"lvl":null}', seq(5L, n, 11L))
  cols <- list(id = integer(), day = as.Date(character()), at = as.POSIXct(character(), tz = "UTC"),
               lvl = factor(levels = levels), seen = as.Date(character()))
  inputs <- list(
    base = base,
    date_no_day = replace(base, late, '{"day":"2023-02-29"}'),
    date_long = replace(base, late, '{"day":"2023-02-28T00:00:00Z"}'),
    local_time = replace(base, late, '{"at":"2024-01-31T08:30:00"}'),
    label = replace(base, late, '{"lvl":"MID"}'),
    number = replace(base, late, '{"lvl":3}'),
    # Two refusals in one late task: the earlier record's is given.
    two = replace(replace(base, late, '{"day":"x"}'), late - 3L, '{"seen":true}'),
    # A value in a column no record of its task names yet.
    first_seen = replace(base, seen - 1L, '{"seen":"1900-02-29"}'))
  reads <- list(
    texts = function(x, path, th) ndjson_parse(x, as = "data.frame", columns = cols, threads = th),
    file = function(x, path, th) ndjson_read(path, as = "data.frame", columns = cols, threads = th),
    document = function(x, path, th) json_parse(as_split_document(x), as = "data.frame", columns = cols,
                                                threads = th))
  expect_blocks_as_one_thread(inputs, reads)
  # What one thread gives is what R makes of the same texts.
  one <- reads$texts(base, NULL, 1L)
  nulls <- seq(5L, n, 11L)
  expect_identical(one$day, replace(days, nulls, NA))
  zone <- i %% 4L + 1L
  instants <- as.POSIXct(sprintf("%s %02d:%02d:%02d", format(days), i %% 24L, i %% 60L, (i * 7L) %% 60L),
                         tz = "UTC") + c(0, 0.25, 0, 0)[zone] - c(0, 0, 19800, -2700)[zone]
  expect_identical(unclass(one$at)[-nulls], unclass(instants)[-nulls])
  expect_identical(one$lvl, factor(replace(labels[i %% 3L + 1L], nulls, NA), levels = levels))
  expect_identical(one$seen, as.Date(ifelse(i >= seen & !i %in% nulls, "2024-02-29", NA)))
  codes <- c(date_no_day = "column_value", date_long = "column_value", local_time = "column_value",
             label = "column_value", number = "column_type", two = "column_type",
             first_seen = "column_value")
  for (name in names(codes))
    expect_identical(block_outcome(reads$texts(inputs[[name]], NULL, 1L))$code, codes[[name]], info = name)
})

test_that("flattened records make their columns on the workers as on one thread, \"\" keys and clashes across tasks too", {
  n <- if (instrumented()) 1500L else 3000L
  i <- seq_len(n)
  # A record of the task before the last one, which follows many tasks, and
  # the first of a member that comes in a late task.
  task <- (n %/% 256L - 1L) * 256L + seq_len(256L)
  late <- task[[140L]]
  since <- late - 600L
  base <- sprintf('{"id":%d,"u":{"name":"n\u00e9%d","":%d,"geo":{"lat":%s,"":"%s"}},"":{"":%s},"t":[%d]%s}', i,
                  i %% 50L, i, format(i / 8), c("x", "\u00e9")[i %% 2L + 1L],
                  ifelse(i %% 7L == 0L, "null", as.character(i)), i,
                  ifelse(i >= since, ',"late":{"a":{"b":1}}', ""))
  inputs <- list(
    base = base,
    # A member that is no object in a late task: its name's own column, first seen there.
    scalar_late = replace(base, late, '{"u":"anonymous","late":{"a":[1]}}'),
    empty_late = replace(base, late, '{"u":{},"":{}}'),
    # Members that change kind in a late task.
    kinds = replace(replace(base, late, '{"u":{"geo":{"lat":"far","":3}},"":{"":true}}'), late + 1L,
                    '{"u":{"":3000000000}}'),
    # A path met as one key with a dot, in a late task (one whose other
    # records have no such path) or in an early one, and in the same task.
    clash_late = replace(replace(base, task, sprintf('{"id":%d}', task)), late, '{"u.geo":{"lat":1}}'),
    clash_early = replace(base, 3L, '{"late.a":{"b":1}}'),
    clash_empty = replace(base, late, '{".":1}'),
    clash_within = replace(replace(base, late, '{"q":{"r":1}}'), late + 1L, '{"q.r":2}'))
  reads <- list(
    texts = function(x, path, th) ndjson_parse(x, as = "data.frame", flatten = TRUE, threads = th),
    file = function(x, path, th) ndjson_read(path, as = "data.frame", flatten = TRUE, threads = th),
    document = function(x, path, th) json_parse(as_split_document(x), as = "data.frame", flatten = TRUE,
                                                threads = th),
    chunks = function(x, path, th) {
      got <- list()
      ndjson_read(path, as = "data.frame", flatten = TRUE, threads = th, chunk_size = 1000,
                  handler = function(df) got[[length(got) + 1L]] <<- df)
      got
    })
  expect_blocks_as_one_thread(inputs, reads)
  # What one thread gives, against the records' own values.
  one <- reads$texts(base, NULL, 1L)
  expect_identical(names(one), c("id", "u.name", "u.", "u.geo.lat", "u.geo.", ".", "t", "late.a.b"))
  expect_identical(one$u., i)
  expect_identical(one$., ifelse(i %% 7L == 0L, NA, i))
  expect_identical(one$late.a.b, ifelse(i >= since, 1L, NA))
  kinds <- reads$texts(inputs$kinds, NULL, 1L)
  expect_identical(kinds$u.geo.lat[c(1L, late)], list(1 / 8, "far"))
  expect_identical(kinds$.[c(1L, 7L, late)], list(1L, NULL, TRUE))
  expect_identical(kinds$u.[c(2L, late + 1L)], c(2, 3e9))
  for (name in grep("^clash", names(inputs), value = TRUE))
    expect_identical(block_outcome(reads$texts(inputs[[name]], NULL, 1L))$code, "duplicate_key", info = name)
})

test_that("a pointer into each record is resolved on the workers as on one thread, members missing in late tasks too", {
  n <- if (instrumented()) 1500L else 3000L
  i <- seq_len(n)
  late <- (n %/% 256L - 1L) * 256L + 140L
  since <- late - 600L
  base <- sprintf('{"id":%d,"data":{"rows":[{"v":%d,"s":"s%d"},{"w":%s}],"a/b":{"~":{"x":%d%s}}}}', i, i,
                  i %% 30L, format(i / 4), i, ifelse(i >= since, ',"late":"l\u00e9"', ""))
  deep <- function(d) {
    cell <- paste0(strrep("[", d), strrep("]", d))
    sprintf('{"data":{"rows":[{"v":%s}],"a/b":{"~":{"x":%s}}}}', cell, cell)
  }
  inputs <- list(
    base = base,
    no_member = replace(base, late, '{"id":1,"data":{"rows":[]}}'),
    past_end = replace(base, late, '{"data":{"rows":[{"v":1}],"a/b":{"~":{}}}}'),
    not_object = replace(base, late, '{"data":{"rows":[[1,2]],"a/b":{"~":[3]}}}'),
    scalar = replace(base, late, '{"data":{"rows":7,"a/b":"x"}}'),
    # Each step of the type rule under the pointer, in a late task.
    kinds = replace(replace(base, late, '{"data":{"rows":[{"v":2.5,"s":1}],"a/b":{"~":{"x":"y"}}}}'),
                    late + 1L, '{"data":{"rows":[{"v":[1]}],"a/b":{"~":{"x":[1]}}}}'),
    # A cell as deep as the list reader allows under the pointer's three
    # steps, and one level deeper.
    deep_fits = replace(base, late, deep(1020L)),
    deep_refused = replace(base, late, deep(1021L)))
  for (at in c("/data/rows/0", "/data/a~1b/~0")) {
    reads <- list(
      texts = function(x, path, th) ndjson_parse(x, as = "data.frame", at = at, threads = th),
      file = function(x, path, th) ndjson_read(path, as = "data.frame", at = at, threads = th))
    expect_blocks_as_one_thread(inputs, reads)
  }
  one <- ndjson_parse(base, as = "data.frame", at = "/data/a~1b/~0")
  expect_identical(one, data.frame(x = i, late = ifelse(i >= since, "l\u00e9", NA)))
  one <- ndjson_parse(base, as = "data.frame", at = "/data/rows/0")
  expect_identical(one, data.frame(v = i, s = sprintf("s%d", i %% 30L)))
  codes <- c(no_member = "pointer_not_found", deep_refused = "depth_limit")
  for (name in names(codes))
    expect_identical(block_outcome(ndjson_parse(inputs[[name]], as = "data.frame", at = "/data/a~1b/~0"))$code,
                     codes[[name]], info = name)
  expect_identical(nrow(ndjson_parse(inputs$deep_fits, as = "data.frame", at = "/data/a~1b/~0")), n)
})

test_that("chunked tables of lines and of a streamed array are one thread's chunks, flattened, of forms, of array rows", {
  skip_if_not_installed("bit64")
  old <- options(kestle.task_bytes = 1024, kestle.block_bytes = 4096)
  lines <- tempfile(fileext = ".ndjson")
  array <- tempfile(fileext = ".json")
  on.exit({
    options(old)
    unlink(c(lines, array))
  })
  # Tasks of about 1 KiB hold a dozen records; a record at 450 lies in a
  # late task, past the chunks of 7 and of 64 and the windows' skips.
  i <- 1:600
  late <- function(x, text) replace(x, 450L, text)
  nested <- sprintf('{"id":%d,"p":{"q":%d,"r":{"s":"t%d"}},"n":"\u00e9%d"}', i, i, i %% 9L, i %% 5L)
  days <- format(as.Date("1999-12-25") + i * 7L)
  dated <- sprintf('{"id":%d,"day":"%s","at":"%sT%02d:00:00Z","lvl":"%s"}', i, days, days, i %% 24L,
                   c("lo", "mid", "h\u00ef")[i %% 3L + 1L])
  forms <- list(id = integer(), day = as.Date(character()), at = as.POSIXct(character(), tz = "UTC"),
                lvl = factor(levels = c("lo", "mid", "h\u00ef")))
  rows <- sprintf('[%d,"r%d",%s]', i, i %% 50L, format(i / 4))
  row_cols <- list(id = integer(), name = character(), score = double())
  plain <- sprintf('{"id":%d,"name":"r%d","score":%s,"extra":[%d]}', i, i %% 50L, format(i / 4), i)
  big <- sprintf('{"id":%d,"v":%s}', i, ifelse(i %% 97L == 0L, "9007199254740993", as.character(i)))
  deep <- paste0('{"id":1,"p":{"q":', strrep("[", 1022L), strrep("]", 1022L), "}}")
  cases <- list(
    flatten = list(nested, list(flatten = TRUE)),
    flatten_late_kind = list(late(nested, '{"id":"x","p":{"q":"late","z":{}},"n":null}'), list(flatten = TRUE)),
    # As deep as the list reader allows in a line, one level too deep in an element.
    flatten_deep = list(late(nested, deep), list(flatten = TRUE)),
    forms = list(late(dated, '{"id":450,"day":null,"at":null,"lvl":null}'), list(columns = forms)),
    bad_date = list(late(dated, '{"day":"2024-02-30"}'), list(columns = forms)),
    bad_level = list(late(dated, '{"lvl":"top"}'), list(columns = forms)),
    array_rows = list(late(rows, '{"id":450,"name":null}'), list(columns = row_cols)),
    short_row = list(late(rows, "[1]"), list(columns = row_cols)),
    columns = list(late(plain, '{"id":2.5}'), list(columns = row_cols[c("id", "score")])),
    bigint_string = list(big, list(bigint = "string")),
    bigint_integer64 = list(big, list(bigint = "integer64")),
    bigint_refused = list(big, list()))
  reads <- list(
    lines = function(...) ndjson_read(lines, as = "data.frame", ...),
    array = function(...) json_read(array, as = "data.frame", ...))
  windows <- list(c(0, Inf), c(5, 333), c(349, 100))
  sizes <- c(7L, 64L)
  counts <- c(2L, 3L, 8L, 15L, 64L)
  if (instrumented()) {
    windows <- windows[3]
    sizes <- 7L
    counts <- 3L
  }
  for (name in names(cases)) {
    records <- cases[[name]][[1L]]
    writeLines(records, lines, useBytes = TRUE)
    writeLines(c("[", paste0(records, c(rep(",", length(records) - 1L), "")), "]"), array, useBytes = TRUE)
    for (read in names(reads)) for (w in windows) for (size in sizes) {
      outcome <- function(th) {
        got <- list()
        n <- block_outcome(do.call(reads[[read]], c(cases[[name]][[2L]], list(
          threads = th, chunk_size = size, skip = w[[1L]], n_max = w[[2L]],
          handler = function(x) got[[length(got) + 1L]] <<- x))))
        list(n = n, chunks = got)
      }
      one <- outcome(1L)
      for (th in counts)
        expect_identical(outcome(th), one, info = paste(name, read, w[[1L]], size, th))
    }
  }
  # One thread's chunks against the records parsed whole.
  writeLines(nested, array)
  got <- list()
  ndjson_read(array, as = "data.frame", flatten = TRUE, threads = 3L, chunk_size = 7L, skip = 5,
              handler = function(x) got[[length(got) + 1L]] <<- x)
  want <- ndjson_parse(nested[-(1:5)], as = "data.frame", flatten = TRUE)
  expect_identical(do.call(rbind, got), want)
})

test_that("array rows make their columns on the workers as on one thread, each step of the type rule in a late task", {
  skip_if_not_installed("bit64")
  n <- if (instrumented()) 1500L else 3000L
  i <- seq_len(n)
  late <- (n %/% 256L - 1L) * 256L + 140L
  days <- format(as.Date("1999-12-25") + i * 7L)
  # Declared in another order than the objects among the rows name them.
  cols <- list(id = integer(), score = double(), name = character(), day = as.Date(character()),
               lvl = factor(levels = c("lo", "h\u00ef")), cell = list(), wide = double())
  base <- sprintf('[%d,%s,"r\u00e9%d","%s","%s",%s,%s]', i, format(i / 4), i %% 50L, days,
                  c("lo", "h\u00ef")[i %% 2L + 1L], ifelse(i %% 5L == 0L, "[1,{\"a\":null}]", "null"),
                  ifelse(i %% 3L == 0L, "3000000000", as.character(i)))
  base[seq(7L, n, 13L)] <- sprintf('{"name":"o%d","id":%d,"extra":true}', seq(7L, n, 13L), seq(7L, n, 13L))
  inputs <- list(
    base = base,
    short = replace(base, late, "[1,2.5]"),
    long = replace(base, late, '[1,2.5,"a","2020-01-01","lo",null,1,2]'),
    kind = replace(base, late, '[true,2.5,"a","2020-01-01","lo",null,1]'),
    huge = replace(base, late, '[1,2.5,"a","2020-01-01","lo",null,9007199254740993]'),
    bad_day = replace(base, late, '[1,2.5,"a","2020-02-30","lo",null,1]'),
    bad_level = replace(base, late, '[1,2.5,"a","2020-01-01","mid",null,1]'),
    # A cell as deep as a line's value may be (one level too deep in an
    # element of a document), and one level deeper.
    deep_fits = replace(base, late, sprintf('[1,2.5,"a",null,null,%s,1]', paste0(strrep("[", 1023L), strrep("]", 1023L)))),
    deep_refused = replace(base, late, sprintf('[1,2.5,"a",null,null,%s,1]', paste0(strrep("[", 1024L), strrep("]", 1024L)))),
    scalar = replace(base, late, '"row"'))
  reads <- list(
    texts = function(x, path, th) ndjson_parse(x, as = "data.frame", columns = cols, threads = th),
    file = function(x, path, th) ndjson_read(path, as = "data.frame", columns = cols, threads = th),
    # Columns that take any value, so that no value of a row put in the
    # wrong column is refused.
    cells = function(x, path, th) ndjson_read(path, as = "data.frame", columns = lapply(cols, function(p) list()),
                                              threads = th, bigint = "string"),
    document = function(x, path, th) json_parse(as_split_document(x), as = "data.frame", columns = cols,
                                                threads = th))
  # Under memcheck a split document of each input costs minutes; the
  # other tests of the split road run there.
  if (instrumented()) reads$document <- NULL
  expect_blocks_as_one_thread(inputs, reads)
  # One thread's table, against the rows' own values.
  one <- reads$texts(base, NULL, 1L)
  objects <- seq(7L, n, 13L)
  expect_identical(one$id, i)
  expect_identical(one$score, replace(i / 4, objects, NA))
  expect_identical(one$name, replace(sprintf("r\u00e9%d", i %% 50L), objects, sprintf("o%d", objects)))
  expect_identical(one$day, replace(as.Date(days), objects, NA))
  expect_identical(one$wide[c(1L, 3L)], c(1, 3e9))
  expect_identical(one$cell[c(5L, 6L)], list(list(1L, list(a = NULL)), NULL))
  codes <- c(short = "row_length", long = "row_length", kind = "column_type", huge = "integer_precision",
             bad_day = "column_value", bad_level = "column_value", deep_refused = "depth_limit",
             scalar = "not_an_object")
  for (name in names(codes))
    expect_identical(block_outcome(reads$texts(inputs[[name]], NULL, 1L))$code, codes[[name]], info = name)
  expect_identical(nrow(reads$texts(inputs$deep_fits, NULL, 1L)), n)
})
