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
    type_last = list(`30000` = '{"id":"x"}'),
    two = list(`700` = "[", `20000` = "]")
  )
  for (name in names(breaks)) {
    text <- lines
    for (at in names(breaks[[name]])) text[[as.integer(at)]] <- breaks[[name]][[at]]
    path <- file.path(dir, paste0(name, ".ndjson"))
    bytes <- charToRaw(paste0(text, "\n", collapse = ""))
    if (name == "nul_late") bytes[bytes == as.raw(1)] <- as.raw(0)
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
      text_table = function(th) ndjson_parse(text, as = "data.frame", threads = th)
    )
    for (read in names(reads)) {
      one <- outcome(reads[[read]](1L))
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
