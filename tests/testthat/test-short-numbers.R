# Reals are written with the fewest of 15, 16 and 17 significant digits that
# read back as every real of the text: per record or row in JSON Lines and
# texts per element, per document otherwise.

# Doubles that need exactly 15, 16 and 17 digits, and powers of two, below
# which the next double is nearer than above.
short_cases <- list(
  list(value = 0.1, text = "0.1"),
  list(value = 1 / 3, text = "0.3333333333333333"),
  list(value = 0.1 + 0.2, text = "0.30000000000000004"),
  # Its shortest text has 16 digits, but rounded to 16 it reads back as the
  # double below.
  list(value = 2^-1017, text = "7.1202363472230444e-307"),
  list(value = 2^-1074, text = "4.94065645841247e-324"),
  # Reads back from 15 and 17 digits, not from 16.
  list(value = -2^966, text = "-6.237000967296e290"),
  list(value = -0, text = "-0.0")
)

test_that("each real alone is written with the digits it needs and reads back bit for bit", {
  for (case in short_cases) {
    text <- json_encode(case$value)
    expect_identical(text, case$text, info = case$text)
    expect_identical(json_parse(text), case$value, info = case$text)
    expect_identical(1 / json_parse(text), 1 / case$value, info = case$text) # -0 keeps its sign
  }
})

test_that("a text takes the digits of its most demanding real, and only its own", {
  a <- 0.1
  b <- 1 / 3
  c <- 0.1 + 0.2
  df <- data.frame(x = c(a, b, a), y = c(a, a, c))
  expected <- list(
    # One document: every real to what the worst of them needs.
    list(json_encode(list(a, b)), "[0.1,0.3333333333333333]"),
    list(json_encode(list(a, 0.25, list(k = 0.5))), "[0.1,0.25,{\"k\":0.5}]"),
    list(json_encode(list(c, a)), "[0.30000000000000004,0.10000000000000001]"),
    # Each real read back from 16 digits is not enough: the text takes 17.
    list(json_encode(list(b, -2^966)), "[0.33333333333333331,-6.2370009672959994e290]"),
    list(json_encode(df), paste0("[{\"x\":0.10000000000000001,\"y\":0.10000000000000001},",
                                 "{\"x\":0.33333333333333331,\"y\":0.10000000000000001},",
                                 "{\"x\":0.10000000000000001,\"y\":0.30000000000000004}]")),
    list(json_format("[0.10000000000000001, 0.5]", pretty = FALSE), "[0.1,0.5]"),
    # Each record and each row to its own.
    list(ndjson_encode(list(list(a, a), list(a, b), list(c))),
         c("[0.1,0.1]", "[0.1,0.3333333333333333]", "[0.30000000000000004]")),
    list(ndjson_encode(df), c("{\"x\":0.1,\"y\":0.1}", "{\"x\":0.3333333333333333,\"y\":0.1}",
                              "{\"x\":0.10000000000000001,\"y\":0.30000000000000004}")),
    # The strict routine keeps 17 for every real.
    list(.Call(kestle:::ks_encode, a), "0.10000000000000001")
  )
  for (k in seq_along(expected)) {
    expect_identical(expected[[k]][[1]], expected[[k]][[2]], info = k)
  }
})

test_that("records and rows written on threads have each its own digits and read back exactly", {
  dir <- tempfile("kestle-short-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # Many blocks of rows and tasks of records; the demanding reals are few,
  # far apart, and land in different blocks.
  n <- 9000
  set.seed(3)
  x <- sample.int(99999, n, TRUE) / 100
  y <- rep(0.5, n)
  needs <- sort(sample.int(n, 40))
  x[needs[1:20]] <- sample(c(1 / 3, 0.1 + 0.2), 20, TRUE)
  y[needs[21:40]] <- sample(c(2 / 3, 1 / 7), 20, TRUE)
  df <- data.frame(x = x, y = y, s = sprintf("r%d", seq_len(n)))
  records <- lapply(seq_len(n), function(i) list(x = x[[i]], y = list(y[[i]])))
  # Digits known by construction, not found by R's own parser, which is not
  # exact under memcheck (it has no 80-bit long double): hundredths read
  # back from 15, thirds from 16, 0.1 + 0.2 and 1/7 only from 17.
  digits_of <- function(v) ifelse(v %in% c(1 / 3, 2 / 3), 16L, ifelse(v %in% c(0.1 + 0.2, 1 / 7), 17L, 15L))
  d <- pmax(digits_of(x), digits_of(y))
  real <- function(v, d) sprintf("%.*g", d, v)
  rows <- sprintf('{"x":%s,"y":%s,"s":"r%d"}', real(x, d), real(y, d), seq_len(n))
  record_texts <- sprintf('{"x":%s,"y":[%s]}', real(x, d), real(y, d))
  writes <- list(
    rows = function(th) ndjson_encode(df, threads = th),
    records = function(th) ndjson_encode(records, threads = th),
    row_lines = function(th) {
      path <- file.path(dir, "rows.ndjson")
      ndjson_write(df, path, threads = th)
      readLines(path)
    },
    record_lines = function(th) {
      path <- file.path(dir, "records.ndjson")
      ndjson_write(records, path, threads = th)
      readLines(path)
    }
  )
  for (write in names(writes)) {
    expected <- if (startsWith(write, "rows") || startsWith(write, "row_")) rows else record_texts
    for (th in c(1L, 2L, 3L)) expect_identical(writes[[write]](th), expected, info = paste(write, th))
  }
  back <- ndjson_parse(rows, as = "data.frame")
  expect_identical(list(back$x, back$y), list(x, y))
  # A table as one document: the rows share the digits of the worst real.
  whole <- json_encode(df)
  expect_identical(whole, paste0("[", paste(sprintf('{"x":%s,"y":%s,"s":"r%d"}', real(x, 17),
                                                    real(y, 17), seq_len(n)), collapse = ","), "]"))
  for (th in c(2L, 3L)) {
    path <- file.path(dir, "doc.json")
    json_write(df, path, threads = th)
    expect_identical(readLines(path, warn = FALSE), whole, info = th)
  }
  back <- json_parse(whole, as = "data.frame")
  expect_identical(list(back$x, back$y), list(x, y))
})

test_that("every real's text has the fewest digits that read back, alone, mixed and on threads", {
  # Digits known by construction: the shortest texts of these have at most
  # 15, exactly 15, 16 and 17 digits; none is next to a power of two, so each
  # reads back from any count from its own up.
  a <- 0.1
  b <- 123456.789012345 # exactly 15, and not the text its 17 digits give
  c <- 1 / 3
  d <- 0.1 + 0.2
  digits_of <- function(v) ifelse(v == c, 16L, ifelse(v == d, 17L, 15L))
  real <- function(v, p) sprintf("%.*g", p, v)
  mixes <- list(a, b, c, d, c(a, b), c(b, c), c(c, d), c(d, a), c(a, b, c))
  for (v in mixes) {
    p <- max(digits_of(v))
    info <- paste(real(v, 17), collapse = " ")
    array_text <- paste0("[", paste(real(v, p), collapse = ","), "]")
    object_text <- paste0("{", paste0('"', letters[seq_along(v)], '":', real(v, p), collapse = ","), "}")
    as_list <- as.list(v)
    as_object <- setNames(as.list(v), letters[seq_along(v)])
    written <- list(
      list(json_encode(as_list), array_text),
      list(json_encode(as_object), object_text),
      list(ndjson_encode(list(as_object)), object_text),
      list(json_format(paste0("[", paste(real(v, 17), collapse = ","), "]"), pretty = FALSE), array_text),
      list(json_format(paste0("{", paste0('"', letters[seq_along(v)], '":', real(v, 17), collapse = ","), "}"),
                       pretty = FALSE), object_text)
    )
    if (length(v) == 1L) written[[length(written) + 1L]] <- list(json_encode(v), real(v, p))
    for (k in seq_along(written)) expect_identical(written[[k]][[1]], written[[k]][[2]], info = paste(info, k))
    expect_identical(json_parse(array_text), as_list, info = info)
    expect_identical(json_parse(object_text), as_object, info = info)
  }
  # A table as one document on threads: three blocks of rows, the demanding
  # reals at the first row, in the middle and at the last row.
  n <- 2L * 2048L + 1L
  set.seed(45)
  base <- sample.int(99999, n, TRUE) / 100
  placed <- list(
    list(x = c(1, 3000), v = c(c, d)), # 16 digits first, then a real that needs 17
    list(x = n, v = d),                # only the last row needs 17
    list(x = 5, v = b),                # 15, from a real whose 17 digits differ
    list(x = 2, v = c)                 # 16
  )
  for (case in placed) {
    x <- base
    x[case$x] <- case$v
    y <- rev(base)
    p <- max(digits_of(c(x, y)))
    df <- data.frame(x = x, y = y)
    whole <- paste0("[", paste(sprintf('{"x":%s,"y":%s}', real(x, p), real(y, p)), collapse = ","), "]")
    for (th in 1:3) expect_identical(json_encode(df, threads = th), whole, info = paste(case$x, th))
    back <- json_parse(whole, as = "data.frame")
    expect_identical(list(back$x, back$y), list(x, y), info = paste(case$x))
  }
})
