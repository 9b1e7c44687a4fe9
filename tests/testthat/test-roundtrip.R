# A seeded generator of nested values. In canonical form (scalars as
# length-1 vectors, integers within R's range as integers, doubles not
# integral or outside that range) a value comes back from its text
# identical; any other encodable value at least writes the same text again.

random_string <- function() {
  n <- sample(0:6, 1)
  # Code points from control characters to the astral planes, without NUL
  # (R strings cannot hold it) and without the surrogate range.
  pool <- c(1:127, 0xa0:0x2ff, 0x400:0x4ff, 0x20ac, 0x4e00:0x4e20, 0x1f600:0x1f610)
  intToUtf8(sample(pool, n, replace = TRUE))
}

random_double <- function() {
  switch(sample(4, 1),
    runif(1, -1, 1) * 10^sample(-300:300, 1),
    sample(c(-1, 1), 1) * (2^31 + sample(0:1e6, 1)),
    sample(c(-1, 1), 1) * 2^sample(54:1000, 1),
    sample(c(0.1, 1 / 3, -0, 5e-324, .Machine$double.xmax, 2^53 - 0.5), 1)
  )
}

random_scalar <- function() {
  switch(sample(6, 1),
    NULL,
    sample(c(TRUE, FALSE), 1),
    sample(c(-2147483647L, 2147483647L, 0L, sample(-1000:1000, 1)), 1),
    random_double(),
    random_string(),
    random_string()
  )
}

random_vector <- function() {
  n <- sample(c(0, 2:4), 1)
  switch(sample(4, 1),
    sample(c(TRUE, FALSE), n, replace = TRUE),
    sample(-5:5, n, replace = TRUE),
    runif(n) * 1e6,
    vapply(seq_len(n), function(i) random_string(), "")
  )
}

random_value <- function(depth = 0, canonical = TRUE) {
  kind <- if (depth >= 4) "scalar" else sample(c("scalar", "scalar", "vector", "list", "object"), 1)
  if (kind == "vector" && canonical) kind <- "scalar"
  switch(kind,
    scalar = random_scalar(),
    vector = random_vector(),
    list = lapply(seq_len(sample(0:4, 1)), function(i) random_value(depth + 1, canonical)),
    object = {
      n <- sample(0:4, 1)
      keys <- unique(vapply(seq_len(n), function(i) random_string(), ""))
      structure(lapply(keys, function(k) random_value(depth + 1, canonical)), names = keys)
    }
  )
}

test_that("canonical values come back from their text identical", {
  set.seed(20261215)
  for (i in seq_len(3000)) {
    x <- random_value()
    text <- json_encode(x)
    back <- json_parse(text)
    if (!identical(back, x)) {
      fail(paste("case", i, "did not come back:", text))
      break
    }
  }
  succeed()
})

test_that("any encodable value writes the same text after a round trip", {
  set.seed(1)
  for (i in seq_len(3000)) {
    text <- json_encode(random_value(canonical = FALSE))
    again <- json_encode(json_parse(text))
    if (!identical(again, text)) {
      fail(paste("case", i, "changed:", text, "->", again))
      break
    }
  }
  succeed()
})

test_that("documents read from text are written back as the same text", {
  texts <- c(
    '{"a":[1,2.5,null,true,false,"x"],"":{},"b":[[],{"c":-9007199254740992}]}',
    '[-0.0,0.1,1e300,"\\u0001\\n/"]',
    # A real that needs 17 digits gives every real of the text 17.
    '[0.10000000000000001,0.30000000000000004,1.0000000000000001e300]',
    "\"\u00e9\U0001F600\""
  )
  for (text in texts) {
    expect_identical(json_encode(json_parse(text)), text)
  }
})
