# Records to data frames and back: one type rule without declared columns,
# exact types with them, and rows written from columns.

# The JSON text of an array of records {"v": value}, where NA leaves the
# field out.
records_of <- function(values) {
  paste0("[", paste(ifelse(is.na(values), "{}", sprintf('{"v":%s}', values)), collapse = ","), "]")
}

test_that("one rule decides a column's type from its values, and changes none of them", {
  cases <- list(
    logical = list(c("true", "false", "null"), c(TRUE, FALSE, NA)),
    integer = list(c("1", "-2147483647", "2147483647", NA), c(1L, -2147483647L, 2147483647L, NA)),
    integer_and_real = list(c("1", "2.5"), c(1, 2.5)),
    beyond_integer = list(c("1", "3000000000"), c(1, 3e9)),
    r_na_integer = list(c("-2147483648", "1"), c(-2147483648, 1)),
    exact_to_2_53 = list(c("9007199254740992", "null"), c(9007199254740992, NA)),
    character = list(c('"a"', "null", '"\\u00e9"'), c("a", NA, "\u00e9")),
    # Kinds that no atomic type holds together: each cell as json_parse
    # gives it, null and an absent field as NULL.
    mixed = list(c("1", "2.5", '"x"', "null", NA), list(1L, 2.5, "x", NULL, NULL)),
    boolean_and_number = list(c("true", "1"), list(TRUE, 1L)),
    string_first = list(c('"x"', "3000000000", "2"), list("x", 3e9, 2L)),
    nested = list(c("[1]", '{"a":null}'), list(list(1L), list(a = NULL))),
    none = list(c("null", NA), c(NA, NA))
  )
  for (name in names(cases)) {
    df <- json_parse(records_of(cases[[name]][[1]]), as = "data.frame")
    expect_identical(df$v, cases[[name]][[2]], info = name)
    expect_identical(nrow(df), length(cases[[name]][[1]]), info = name)
  }
  # Many columns, each record's keys in an order of their own: every key
  # finds its column, however many there are.
  set.seed(3)
  keys <- sprintf("k%d", 1:300)
  records <- lapply(1:4, function(r) {
    ks <- sample(keys, 250)
    setNames(as.list(match(ks, keys) * 10L + r), ks)
  })
  df <- ndjson_parse(vapply(records, json_encode, ""), as = "data.frame")
  for (r in seq_along(records)) {
    row <- unlist(df[r, names(records[[r]])])
    expect_identical(unname(row), unlist(records[[r]], use.names = FALSE), info = r)
    expect_true(all(is.na(df[r, setdiff(names(df), names(records[[r]]))])), info = r)
  }
  expect_setequal(names(df), unique(unlist(lapply(records, names))))
  # Keys move between positions, and one is the start of another.
  df <- json_parse('[{"ab":1,"a":"x"},{"a":"y","c":true}]', as = "data.frame")
  expect_identical(df, data.frame(ab = c(1L, NA), a = c("x", "y"), c = c(NA, TRUE)))
  expect_identical(json_parse("[]", as = "data.frame"), data.frame())
  # The same records from every reader.
  lines <- c('{"id":1,"tags":["a"]}', '{"id":2.5,"tags":null}')
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  want <- data.frame(id = c(1, 2.5))
  want$tags <- list(list("a"), NULL)
  expect_identical(json_parse(sprintf("[%s]", paste(lines, collapse = ",")), as = "data.frame"), want)
  expect_identical(ndjson_parse(lines, as = "data.frame"), want)
  expect_identical(ndjson_read(path, as = "data.frame"), want)
  expect_identical(json_read(textConnection(sprintf("[%s]", paste(lines, collapse = ","))),
                             as = "data.frame"), want)
})

test_that("declared columns are a projection with exact types, and a value that does not fit is refused", {
  text <- '[{"id":1,"name":"a","score":2,"skip":{"deep":[9007199254740993]}},{"id":2,"score":2.5,"tags":[1]}]'
  declared <- list(id = integer(), name = character(), score = double(), tags = list(), ok = logical())
  df <- json_parse(text, as = "data.frame", columns = declared)
  want <- data.frame(id = 1:2, name = c("a", NA), score = c(2, 2.5))
  want$tags <- list(NULL, list(1L))
  want$ok <- c(NA, NA)
  expect_identical(df, want)
  expect_identical(json_parse("[]", as = "data.frame", columns = declared)$score, double())
  refusals <- list(
    list('[{"id":1.5}]', list(id = integer()), "/0/id", "an integer within R's integer range"),
    list('[{"id":"7"}]', list(id = integer()), "/0/id", "found a string"),
    list('[{"id":3000000000}]', list(id = integer()), "/0/id", "beyond R's integer range"),
    list('[{"v":1},{"v":"x"}]', list(v = double()), "/1/v", "a number (double())"),
    list('[{"ok":1}]', list(ok = logical()), "/0/ok", "true or false"),
    list('[{"s":1}]', list(s = character()), "/0/s", "a string (character())"),
    list('[{"v":9007199254740993}]', list(v = double()), "/0/v", "found an integer beyond 2^53"),
    list('[{"s":9007199254740993}]', list(s = character()), "/0/s", "found an integer beyond 2^53")
  )
  for (case in refusals) {
    err <- expect_condition_of(json_parse(case[[1]], as = "data.frame", columns = case[[2]],
                                          bigint = "string"),
                               "kestle_parse_error")
    expect_identical(list(err$code, err$path), list("column_type", case[[3]]), info = case[[1]])
    expect_match(err$message, case[[4]], fixed = TRUE, info = case[[1]])
  }
  # Records name the failing record; documents and records refuse what is
  # not an object.
  err <- expect_condition_of(ndjson_parse(c('{"v":1}', '{"v":"x"}'), as = "data.frame",
                                          columns = list(v = integer())), "kestle_parse_error")
  expect_identical(list(err$index, err$path), list(2L, "/v"))
  for (case in list(list("[1]", "not_an_object", "/0"), list("{}", "not_an_array", ""))) {
    err <- expect_condition_of(json_parse(case[[1]], as = "data.frame"), "kestle_parse_error")
    expect_identical(list(err$code, err$path), case[-1])
  }
  # A declared name is matched in UTF-8, whatever encoding it was typed in.
  for (encoding in c("latin1", "UTF-8")) {
    name <- iconv("caf\u00e9", "UTF-8", encoding)
    df <- json_parse('[{"caf\u00e9":1}]', as = "data.frame",
                     columns = setNames(list(integer()), name))
    expect_identical(df[[1]], 1L, info = encoding)
    expect_identical(names(df), "caf\u00e9", info = encoding)
  }
  for (bad in list(list(1), list(a = factor()), list(a = 1, a = 2), c(a = 1))) {
    expect_error(json_parse("[]", as = "data.frame", columns = bad), "`columns` must be")
  }
})

test_that("Date, POSIXct and factor prototypes read what the writers write, and refuse anything else", {
  utc <- function(text) as.POSIXct(text, tz = "UTC")
  df <- data.frame(
    day = as.Date(c("2024-02-29", NA, "1969-12-31", "1900-03-01")),
    at = .POSIXct(c(1706689800.5, -0.75, NA, 1706689800.123456), tz = "America/New_York"),
    india = .POSIXct(c(0.25, 951782400, 1706689800.000001, NA), tz = "Asia/Kolkata"),
    level = factor(c("mid", NA, "caf\u00e9", "low"), levels = c("low", "mid", "caf\u00e9", "unused")))
  declared <- lapply(df, `[`, 0)
  lines <- ndjson_encode(df, dates = "iso8601", factors = "labels")
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  chunked <- function(read) {
    chunks <- list()
    read(function(chunk) chunks[[length(chunks) + 1L]] <<- chunk)
    do.call(rbind, chunks)
  }
  for (threads in c(1L, 2L)) {
    json_write(df, path, dates = "iso8601", factors = "labels")
    read <- list(
      json_parse = json_parse(json_encode(df, dates = "iso8601", factors = "labels"),
                              as = "data.frame", columns = declared, threads = threads),
      json_read = json_read(path, as = "data.frame", columns = declared, threads = threads),
      json_read_handler = chunked(function(h) json_read(path, as = "data.frame", columns = declared,
                                                        handler = h, chunk_size = 3, threads = threads)),
      ndjson_parse = ndjson_parse(lines, as = "data.frame", columns = declared, threads = threads))
    ndjson_write(df, path, dates = "iso8601", factors = "labels")
    read$ndjson_read <- ndjson_read(path, as = "data.frame", columns = declared, threads = threads)
    read$ndjson_read_handler <- chunked(function(h) ndjson_read(path, as = "data.frame", columns = declared,
                                                               handler = h, chunk_size = 3, threads = threads))
    for (reader in names(read)) {
      expect_identical(read[[reader]], df, info = paste(reader, threads))
    }
  }
  # The instant is kept whatever the offset; the zone is the prototype's.
  instants <- list(
    list("2024-01-31T08:30:00Z", utc("2024-01-31 08:30:00")),
    list("2024-01-31T08:30:00.5+05:30", utc("2024-01-31 03:00:00") + 0.5),
    list("1969-12-31T23:59:59.25-01:00", utc("1970-01-01 00:59:59") + 0.25),
    list("2024-01-31T08:30:00.123456789Z", utc("2024-01-31 08:30:00") + 0.123456789),
    list("2000-02-29T00:00:00-00:00", utc("2000-02-29 00:00:00"))
  )
  tokyo <- list(at = as.POSIXct(character(), tz = "Asia/Tokyo"))
  for (case in instants) {
    got <- ndjson_parse(sprintf('{"at":"%s"}', case[[1]]), as = "data.frame", columns = tokyo)$at
    expect_identical(got, structure(case[[2]], tzone = "Asia/Tokyo"), info = case[[1]])
  }
  # Anything but the text the writers write is refused, with the record,
  # the column and the value; never read as NA.
  columns <- list(day = as.Date(character()), at = as.POSIXct(character(), tz = "UTC"),
                  level = factor(levels = c("low", "high")))
  refusals <- list(
    list("day", '"2024-1-31"', "column_value"),
    list("day", '"31/01/2024"', "column_value"),
    list("day", '"2023-02-29"', "column_value"),
    list("day", '"2024-01-31T00:00:00Z"', "column_value"),
    list("day", "20240131", "column_type"),
    list("at", '"2024-01-31T08:30:00"', "column_value"),
    list("at", '"2024-01-31T08:30:00.5"', "column_value"),
    list("at", '"2024-01-31 08:30:00Z"', "column_value"),
    list("at", '"2024-01-31T24:00:00Z"', "column_value"),
    list("at", '"2024-01-31T08:30:00.Z"', "column_value"),
    list("at", '"2024-01-31T08:30:00+0530"', "column_value"),
    list("at", '"2024-01-31"', "column_value"),
    list("level", '"medium"', "column_value"),
    list("level", '"LOW"', "column_value"),
    list("level", "1", "column_type")
  )
  for (case in refusals) {
    record <- sprintf('{"%s":%s}', case[[1]], case[[2]])
    err <- expect_condition_of(ndjson_parse(c("{}", record), as = "data.frame", columns = columns),
                               "kestle_parse_error")
    expect_identical(list(err$index, err$path, err$code), list(2L, paste0("/", case[[1]]), case[[3]]),
                     info = record)
    expect_match(err$message, sprintf('column "%s"', case[[1]]), fixed = TRUE, info = record)
    if (case[[3]] == "column_value") expect_match(err$message, case[[2]], fixed = TRUE, info = record)
    writeLines(c("{}", "{}", record), path)
    err <- expect_condition_of(ndjson_read(path, as = "data.frame", columns = columns),
                               "kestle_parse_error")
    expect_identical(list(err$record, err$code), list(3L, case[[3]]), info = record)
  }
})

test_that("JSON Lines come in data frame chunks, and a refusal names its record", {
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  lines <- c('{"a":1}', '{"a":2,"b":"x"}', '{"a":3.5}', '{"b":"y"}', '{"a":5}')
  writeLines(lines, path)
  chunks <- list()
  n <- ndjson_read(path, as = "data.frame", chunk_size = 2,
                   handler = function(df) chunks[[length(chunks) + 1L]] <<- df)
  expect_identical(n, 5L)
  # Without columns each chunk has the columns and types of its own records.
  expect_identical(chunks, list(data.frame(a = 1:2, b = c(NA, "x")),
                                data.frame(a = c(3.5, NA), b = c(NA, "y")),
                                data.frame(a = 5L)))
  declared <- list(a = double(), b = character())
  chunks <- list()
  ndjson_read(path, as = "data.frame", columns = declared, chunk_size = 2,
              handler = function(df) chunks[[length(chunks) + 1L]] <<- df)
  expect_identical(do.call(rbind, chunks), data.frame(a = c(1, 2, 3.5, NA, 5),
                                                      b = c(NA, "x", NA, "y", NA)))
  expect_identical(lapply(chunks, names), rep(list(c("a", "b")), 3))
  writeLines(c(lines, "[6]", '{"a":7}'), path)
  err <- expect_condition_of(ndjson_read(path, as = "data.frame", chunk_size = 2,
                                         handler = function(df) NULL), "kestle_parse_error")
  expect_identical(list(err$record, err$code, err$file), list(6L, "not_an_object", path))
  # Many blocks of lines, as one data frame.
  many <- sprintf('{"id":%d,"pad":"%s"}', 1:30000, strrep("p", 60))
  writeLines(many, path)
  df <- ndjson_read(path, as = "data.frame")
  expect_identical(df, data.frame(id = 1:30000, pad = strrep("p", 60)))
  # Room for the rows is made once the first block is read, from a count
  # of the lines after it: those lines shorter than the first block's, or
  # longer, whole and in chunks.
  for (pads in list(c(200, 10), c(10, 200))) {
    pad <- strrep("p", rep(pads, each = 20000))
    writeLines(sprintf('{"id":%d,"pad":"%s"}', 1:40000, pad), path)
    want <- data.frame(id = 1:40000, pad = pad)
    expect_identical(ndjson_read(path, as = "data.frame"), want)
    chunks <- list()
    ndjson_read(path, as = "data.frame", chunk_size = 15000,
                handler = function(df) chunks[[length(chunks) + 1L]] <<- df)
    expect_identical(lengths(lapply(chunks, `[[`, "id")), c(15000L, 15000L, 10000L))
    expect_identical(do.call(rbind, chunks), want)
  }
})

test_that("data frames are written as rows, NA as null, and read back as they were", {
  df <- data.frame(lgl = c(TRUE, NA, FALSE), int = c(1L, NA, -3L), dbl = c(0.1, NA, 2^53),
                   chr = c("a", NA, "caf\u00e9"))
  df$lst <- list(list(1L, "x"), NULL, list(k = TRUE))
  text <- json_encode(df)
  expect_identical(text, paste0(
    '[{"lgl":true,"int":1,"dbl":0.1,"chr":"a","lst":[1,"x"]},',
    '{"lgl":null,"int":null,"dbl":null,"chr":null,"lst":null},',
    '{"lgl":false,"int":-3,"dbl":9007199254740992,"chr":"caf\u00e9","lst":{"k":true}}]'))
  declared <- lapply(df, function(column) column[0])
  expect_identical(json_parse(text, as = "data.frame", columns = declared), df)
  expect_identical(ndjson_parse(ndjson_encode(df), as = "data.frame", columns = declared), df)
  path <- tempfile(fileext = ".ndjson.gz")
  on.exit(unlink(path))
  ndjson_write(df, path)
  expect_identical(ndjson_read(path, as = "data.frame", columns = declared), df)
  # Without columns, the type rule: whole doubles come back as integers.
  expect_identical(json_parse(json_encode(data.frame(x = c(1, 2))), as = "data.frame"),
                   data.frame(x = 1:2))
  expect_identical(json_encode(data.frame()), "[]")
  ndjson_write(data.frame(x = integer()), path)
  expect_identical(ndjson_read(path), list())
})

test_that("rows kept by `[` are written as the rows they are: integer row names are positions", {
  df <- data.frame(id = 1:600, level = rep(c("info", "error", "warn"), 200))
  kept <- df[df$level == "error", ]
  reset <- kept
  rownames(reset) <- NULL
  path <- tempfile()
  on.exit(unlink(path))
  writers <- list(
    json = function(x, threads) json_encode(x, threads = threads),
    pretty = function(x, threads) json_encode(x, pretty = TRUE, threads = threads),
    inside = function(x, threads) json_encode(list(rows = x), threads = threads),
    lines = function(x, threads) ndjson_encode(x, threads = threads),
    json_file = function(x, threads) {
      json_write(x, path, threads = threads)
      readLines(path)
    },
    lines_file = function(x, threads) {
      ndjson_write(x, path, threads = threads)
      readLines(path)
    })
  for (name in names(writers)) {
    for (threads in c(1L, 2L)) {
      expect_identical(writers[[name]](kept, threads), writers[[name]](reset, threads),
                       info = paste(name, threads))
    }
  }
  expect_identical(nrow(json_parse(json_encode(kept), as = "data.frame")), 200L)
})

test_that("a column or a row that JSON cannot carry is refused, naming the row and column", {
  base <- function(...) data.frame(id = 1:3, ...)
  cases <- list(
    list(base(x = c(1, NaN, 3)), "/1/x", "cannot encode NaN in JSON"),
    list(base(x = c(1, 2, -Inf)), "/2/x", "cannot encode a non-finite number in JSON"),
    list(base(d = Sys.Date() + 0:2), "/0/d", "cannot encode a classed object in JSON"),
    list(base(f = factor(c("a", "b", "a"))), "/0/f", "cannot encode a classed object in JSON"),
    list(base(t = Sys.time() + 0:2), "/0/t", "cannot encode a classed object in JSON"),
    list(local({
      df <- base()
      df$inner <- data.frame(a = 1:3)
      df
    }), "/0/inner", "cannot encode a classed object in JSON"),
    # I() asks nothing of a column: a matrix is refused as a matrix.
    list(base(m = I(matrix(1:6, 3))), "/0/m",
         "cannot encode a column with attributes (a matrix, or a named vector)"),
    list(`rownames<-`(base(x = c(1, 2, 3)), c("a", "b", "c")), "",
         "cannot encode a data frame with row names that are text"),
    list(structure(base(), names = c("id")), "", NULL),
    list(local({
      df <- base()
      df$l <- list(1, list(NA), 3)
      df
    }), "/1/l/0", "cannot encode NA in JSON"),
    list(base(c = c("a", NA, "b"), x = c(1, 2, NaN)), "/2/x", "cannot encode NaN in JSON")
  )
  for (case in cases) {
    if (is.null(case[[3]])) next
    err <- expect_condition_of(json_encode(case[[1]]), "kestle_encode_error")
    expect_identical(list(err$path, err$message), case[2:3], info = case[[2]])
  }
  # Two columns of one name, wherever they stand among many.
  wide <- as.data.frame(setNames(as.list(1:40), sprintf("c%d", 1:40)))
  for (pair in list(c(1, 2), c(1, 40), c(17, 23), c(39, 40))) {
    names(wide) <- sprintf("c%d", 1:40)
    names(wide)[pair[[2]]] <- names(wide)[pair[[1]]]
    for (encode in list(json_encode, ndjson_encode)) {
      err <- expect_condition_of(encode(wide), "kestle_encode_error")
      expect_identical(err$message, sprintf("duplicate object key: \"c%d\"", pair[[1]]),
                       info = toString(pair))
    }
  }
  err <- expect_condition_of(json_encode(`rownames<-`(base(), c("a", "b", "c"))), "kestle_encode_error")
  expect_match(conditionMessage(err), "Hint: .*as a column")
  err <- expect_condition_of(json_encode(base(d = Sys.Date() + 0:2)), "kestle_encode_error")
  expect_match(conditionMessage(err), "Hint: <Date>: write it as text with format")
  # In a stream, the record and the column.
  err <- expect_condition_of(ndjson_encode(base(x = c(1, 2, NaN))), "kestle_encode_error")
  expect_identical(list(err$index, err$path), list(3L, "/x"))
  # A column refused whole is named in the record's own terms too.
  for (encode in list(ndjson_encode, function(x) ndjson_write(x, tempfile()))) {
    err <- expect_condition_of(encode(base(d = Sys.Date() + 0:2)), "kestle_encode_error")
    expect_identical(err$path, "/d")
    expect_match(conditionMessage(err), "at /d\n")
  }
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  big <- data.frame(x = c(rep(1, 25000), Inf))
  err <- expect_condition_of(ndjson_write(big, path), "kestle_encode_error")
  expect_identical(list(err$record, err$path, err$file), list(25001L, "/x", path))
  expect_false(file.exists(path))
})

test_that("a factor column finds each label among many levels, in the levels' order", {
  # Enough levels that their hashes collide; the labels in another order.
  levels <- sprintf("level %d \u00e9", 3000:1)
  labels <- rev(levels)[c(seq(1, 3000, by = 7), 3000, 1)]
  got <- ndjson_parse(sprintf('{"f":"%s"}', labels), as = "data.frame",
                      columns = list(f = factor(levels = levels)))$f
  expect_identical(got, factor(labels, levels = levels))
})
