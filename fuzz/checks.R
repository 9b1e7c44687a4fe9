# What the fuzz targets check. Each target takes the input bytes and either
# returns or raises an R error, which the harness turns into a crash.
json_parse <- function(json) .Call("ks_parse", json, PACKAGE = "(embedding)")
json_encode <- function(x) .Call("ks_encode", x, PACKAGE = "(embedding)")
table_document <- function(bytes) {
  .Call("ks_table_document", bytes, NULL, 0L, 1L, NULL, FALSE, PACKAGE = "(embedding)")
}
parse_lines <- function(bytes, threads = 1L) {
  .Call("ks_parse_lines", raw(), bytes, length(bytes), 0L, threads, NULL, PACKAGE = "(embedding)")
}

# The input's lines many times over, enough for worker threads to load
# them: two threads must give what one gives, value or refusal.
check_threads <- function(bytes) {
  if (length(bytes) > 4096L) return()
  many <- rep(c(bytes, as.raw(10L)), 300L)
  on <- function(threads) {
    tryCatch(parse_lines(many, threads),
             kestle_parse_error = function(e) unclass(e)[c("code", "message", "position")])
  }
  if (!identical(on(2L), on(1L))) stop("two threads disagree with one")
}

# The bytes as JSON Lines, one line at a time: what the native splitter must
# agree with. NULL when a line is refused.
lines_one_by_one <- function(bytes) {
  ends <- which(bytes == as.raw(10L))
  if (length(bytes) && bytes[[length(bytes)]] != as.raw(10L)) ends <- c(ends, length(bytes) + 1L)
  starts <- c(1L, ends[-length(ends)] + 1L)
  tryCatch(lapply(seq_along(ends), function(k) {
    line <- bytes[seq_len(ends[[k]] - starts[[k]]) + starts[[k]] - 1L]
    if (length(line) && line[[length(line)]] == as.raw(13L)) line <- line[-length(line)]
    json_parse(line)
  }), kestle_parse_error = function(e) NULL)
}

# A parsed value in the form it takes after a trip through text: an integral
# double within R's integers is written as an integer and read back as one.
# rapply() walks in C: values nest up to 1024 deep, too deep for R recursion.
canonical <- function(x) {
  to_integer <- function(v) {
    if (v == floor(v) && abs(v) <= 2147483647 && !(v == 0 && 1 / v < 0)) as.integer(v) else v
  }
  if (is.list(x)) return(rapply(x, to_integer, classes = "numeric", how = "replace"))
  if (is.double(x)) to_integer(x) else x
}

outcome <- function(json) {
  tryCatch(list(value = json_parse(json)), kestle_parse_error = function(e) {
    stopifnot(is.character(e$code), length(e$code) == 1L, validUTF8(e$message),
              is.integer(e$line), is.integer(e$position))
    list(code = e$code)
  })
}

# What the table reader must give for an array of objects, by the type rule,
# from the value the list reader gives: columns in the order their keys
# first appear; logical, integer, double or character where every value
# present is of that kind (integers and doubles together: double), else a
# list of the values themselves; NA (NULL in a list) where a value is null
# or absent; logical NA where none is present.
table_by_rule <- function(records) {
  keys <- unique(unlist(lapply(records, names)))
  columns <- lapply(keys, function(key) {
    cells <- lapply(records, function(r) if (key %in% names(r)) r[[match(key, names(r))]] else NULL)
    present <- cells[!vapply(cells, is.null, NA)]
    kinds <- unique(vapply(present, function(v) {
      if (is.list(v) || length(v) != 1L) "list" else typeof(v)
    }, ""))
    if (all(kinds %in% c("integer", "double")) && length(kinds) == 2L) kinds <- "double"
    if (length(kinds) == 0L) kinds <- "logical"
    if (length(kinds) > 1L || kinds == "list") return(cells)
    na <- switch(kinds, logical = NA, integer = NA_integer_, double = NA_real_, character = NA_character_)
    out <- vapply(cells, function(v) if (is.null(v)) na else as.vector(v, kinds), na)
    names(out) <- NULL
    out
  })
  n <- length(records)
  structure(columns, names = if (length(keys)) keys else character(),
            row.names = if (n) c(NA_integer_, -n) else integer(), class = "data.frame")
}

check_table_reader <- function(bytes, got) {
  table <- tryCatch(table_document(bytes), kestle_parse_error = function(e) NULL)
  records <- got$value
  is_object <- function(v) is.list(v) && !is.null(names(v))
  if (!is.null(got$code) || !is.list(records) || !is.null(names(records)) ||
      !all(vapply(records, is_object, NA))) {
    if (!is.null(table)) stop("the table reader took what is not an array of objects")
    return()
  }
  if (!identical(table, table_by_rule(records))) stop("the table reader disagrees with the type rule")
}

fuzz_parse <- function(bytes) {
  got <- outcome(bytes)
  # The same text as a UTF-8 string must give the same outcome.
  if (!any(bytes == 0) && validUTF8(s <- rawToChar(bytes))) {
    Encoding(s) <- "UTF-8"
    if (!identical(outcome(s), got)) stop("string and raw input disagree")
  }
  check_table_reader(bytes, got)
  lines <- tryCatch(parse_lines(bytes), kestle_parse_error = function(e) NULL)
  if (!identical(lines, lines_one_by_one(bytes))) stop("JSON Lines disagree with line by line")
  check_threads(bytes)
  if (is.null(got$code)) {
    text <- json_encode(got$value)
    again <- json_parse(text)
    if (!identical(again, canonical(got$value))) stop("value changed in a round trip")
    if (!identical(json_encode(again), text)) stop("text changed in a round trip")
  }
  invisible()
}

# Decodes bytes into a nested R value: lists, names, scalars, vectors,
# NA/NaN/Inf, odd encodings and attributes.
build_value <- function(bytes) {
  pos <- 0L
  take <- function() {
    if (pos >= length(bytes)) return(0L)
    pos <<- pos + 1L
    as.integer(bytes[[pos]])
  }
  take_raw <- function(n) {
    n <- min(n, length(bytes) - pos)
    if (n <= 0) return(raw(0))
    out <- bytes[pos + seq_len(n)]
    pos <<- pos + n
    out
  }
  specials <- c(NA, NaN, Inf, -Inf, -0, 0.1, 2^53, -2^53, 2^53 + 2, 1e300, 2^31, -2147483648)
  string <- function() {
    b <- take_raw(take() %% 12)
    s <- rawToChar(b[b != 0])
    Encoding(s) <- c("unknown", "UTF-8", "latin1", "bytes")[take() %% 4 + 1]
    if (take() %% 16 == 0) NA_character_ else s
  }
  scalar <- function() {
    switch(take() %% 6 + 1,
      c(FALSE, TRUE, NA)[take() %% 3 + 1],
      readBin(c(take_raw(4), raw(4))[1:4], "integer", size = 4, endian = "little"),
      readBin(c(take_raw(8), raw(8))[1:8], "double", size = 8, endian = "little"),
      specials[take() %% length(specials) + 1],
      string(),
      NULL
    )
  }
  build <- function(depth) {
    if (depth > 12) return(scalar())
    switch(take() %% 12 + 1,
      scalar(),
      scalar(),
      unlist(lapply(seq_len(take() %% 5), function(i) scalar())),
      lapply(seq_len(take() %% 5), function(i) build(depth + 1)),
      {
        x <- lapply(seq_len(take() %% 5), function(i) build(depth + 1))
        names(x) <- vapply(seq_along(x), function(i) string(), "")
        x
      },
      {
        x <- build(depth + 1)
        for (i in seq_len(take() * 5)) x <- list(x)
        x
      },
      structure(build(depth + 1), note = take()),
      {
        x <- build(depth + 1)
        if (length(x)) names(x) <- rep_len(c("a", "b", ""), length(x))
        x
      },
      list(factor("a"), data.frame(a = 1), Sys.Date(), structure(list(), class = "k"))[[take() %% 4 + 1]],
      list(1i, as.raw(1), new.env(), sum, quote(a), expression(1))[[take() %% 6 + 1]],
      structure(list(build(depth + 1)), names = "k", dim = if (take() %% 2) 1L),
      matrix(seq_len(take() %% 4 + 1))
    )
  }
  tryCatch(build(0), error = function(e) NULL)
}

fuzz_encode <- function(bytes) {
  x <- build_value(bytes)
  text <- tryCatch(json_encode(x), kestle_encode_error = function(e) {
    stopifnot(validUTF8(e$message), validUTF8(e$path),
              identical(names(unclass(e)), c("message", "call", "path", "value_class")))
    NULL
  })
  if (!is.null(text)) {
    stopifnot(is.character(text), length(text) == 1L)
    again <- json_parse(text)
    if (!identical(json_encode(again), text)) stop("text changed in a round trip")
  }
  invisible()
}
