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
