# The array a JSON Pointer names, streamed through a handler: its elements
# are the ones a whole read of the same pointer gives, and every refusal,
# before the array, inside it or after it, is the whole read's.

# What a read gives: the elements handed, joined, or the refusal's fields.
# A streamed position is a double, which holds offsets past an int.
outcome <- function(read) {
  tryCatch(read(), error = function(e) {
    if (!inherits(e, "kestle_parse_error")) stop(e)
    list(message = e$message, code = e$code, line = e$line, column = e$column,
         position = as.double(e$position), path = e$path)
  })
}

read_whole <- function(path, at, ...) outcome(function() json_read(path, at = at, ...))

read_streamed <- function(path, at, ..., table = FALSE) {
  outcome(function() {
    got <- list()
    json_read(path, at = at, handler = function(x) got[[length(got) + 1L]] <<- x, ...)
    if (table) do.call(rbind, got) else do.call(c, c(list(list()), got))
  })
}

write_text <- function(text, path) writeBin(charToRaw(enc2utf8(text)), path)

block <- 1048576
# Blanks that put the byte after them `into` bytes past the first cut
# between blocks, given the bytes written before them.
to_cut <- function(before, into) strrep(" ", block - nchar(before, "bytes") + into)

test_that("the array a pointer names streams as the whole read gives it", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  features <- paste(sprintf('{"id":%d,"p":{"n":"f%d"}}', 1:25, 1:25), collapse = ",")
  head <- '{"type":"FeatureCollection","meta":{"features":[0],"a":[1,{"b":null}]},'
  cases <- list(
    geojson = list(paste0(head, '"features":[', features, '],"crs":{"x":[1,2]}}'), "/features"),
    # The step's key written with escapes, and keys the pointer's escapes
    # stand for.
    escaped_key = list('{"fe\\u0061tures":[1,2],"x":0}', "/features"),
    escaped_steps = list('{"a/b":{"~c":[1,[2]],"c":0},"a~1b":9}', "/a~1b/~0c"),
    near_keys = list('{"feature":[9],"featuresx":[8],"features":[1,2]}', "/features"),
    nested_arrays = list('{"a":[0,[9],{"b":[[1,2],[3,{"c":4}]]}]}', "/a/2/b/1"),
    index_steps = list('[[0],[1,[2,3],[4,5]]]', "/1/2"),
    empty = list('{"x":{"y":[]}}', "/x/y"),
    spaced = list(' \n{ "x" :\n [ 1 ,\t2 ] , "y" : [ ] }\n ', "/x"),
    # Cuts between blocks in the key of the step, between a key and its
    # colon, in a value off the path, in the array's opening and after it.
    cut_in_key = list(paste0('{"m":1,', to_cut('{"m":1,', -3), '"features":[1,2]}'), "/features"),
    cut_before_colon = list(paste0('{"m":1,', to_cut('{"m":1,', -10), '"features"  :  [1,2]}'),
                            "/features"),
    cut_in_value = list(paste0('{"m":', to_cut('{"m":', -4), '123456789,"f":[1]}'), "/f"),
    cut_in_escape = list(paste0('{"m":', to_cut('{"m":', -3), '"\\u00e9t\\u00e9","f":[1]}'), "/f"),
    cut_after = list(paste0('{"f":[1,2],', to_cut('{"f":[1,2],', -2), '"zz":[true]}'), "/f"),
    deep_before = list(paste0('{"x":', strrep("[", 2047), strrep("]", 2047), ',"f":[1]}'), "/f"),
    long_before = list(paste0('{"m":"', strrep("x", 2.5 * block), '","f":[1,{"a":2}]}'), "/f")
  )
  for (name in names(cases)) {
    write_text(cases[[name]][[1]], path)
    at <- cases[[name]][[2]]
    whole <- read_whole(path, at)
    expect_true(is.list(whole) && is.null(whole$code), info = name)
    for (threads in 1:2) for (size in c(1, 4)) {
      info <- paste(name, threads, size)
      expect_identical(read_streamed(path, at, chunk_size = size, threads = threads), whole,
                       info = info)
    }
  }
  # As tables, and a part of the array.
  write_text(cases$geojson[[1]], path)
  whole <- read_whole(path, "/features", as = "data.frame", flatten = TRUE)
  for (threads in 1:2) {
    expect_identical(read_streamed(path, "/features", as = "data.frame", flatten = TRUE,
                                   chunk_size = 4, threads = threads, table = TRUE), whole)
    expect_identical(read_streamed(path, "/features", skip = 3, n_max = 7, chunk_size = 2,
                                   threads = threads),
                     read_whole(path, "/features")[4:10])
    got <- read_streamed(path, "/features", as = "data.frame", flatten = TRUE, skip = 20, n_max = 10,
                         table = TRUE, threads = threads)
    expect_identical(`rownames<-`(got, NULL), `rownames<-`(whole[21:25, c("id", "p.n")], NULL))
  }
})

test_that("a refusal anywhere in the document is the whole read's", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  texts <- list(
    key_without_colon = '{"m" 1,"f":[1]}',
    missing_comma_before = '{"m":1 "f":[1]}',
    bad_value_before = '{"m":{"a":[1,tru]},"f":[1]}',
    bad_escape_in_key = '{"m\\x":1,"f":[1]}',
    nul_in_key = '{"m\\u0000":1,"f":[1]}',
    duplicate_before = '{"m":1,"m":2,"f":[1]}',
    duplicate_inside_value = '{"m":{"a":1,"a":2},"f":[1]}',
    duplicate_of_step = '{"f":[1],"f":[2]}',
    duplicate_after = '{"a":0,"f":[{"x":1}],"b":1,\n"a":2}',
    duplicate_at_cut = paste0('{"a":0,"f":[1],', to_cut('{"a":0,"f":[1],', -2), '"a":1}'),
    # A value off the path is loaded alone, but nests within the document:
    # the library's depth limit counts the containers around it.
    too_deep_before = paste0('{"x":\n', strrep("[", 2048), strrep("]", 2048), ',"f":[1]}'),
    missing_comma_inside = '{"f":[1,\n 2 3]}',
    bad_element = '{"f":[1,{"a":}]}',
    duplicate_in_element = '{"f":[{"a":1,"a":2}]}',
    # Converted where they lie in the document: named by the whole path, to
    # the depth limit counted from the root.
    bigint_in_element = '{"f":[{"a":1},{"a":9007199254740993}]}',
    deep_element = paste0('{"f":[{"a":', strrep("[", 1022), strrep("]", 1022), "}]}"),
    bad_value_after = '{"f":[1,2],\n "g": tru}',
    no_key_after = '{"f":[1,2],\n }',
    no_value_after = '{"f":[1,2],"g":}',
    end_inside_path = '{"f":[1,2]',
    end_after_comma = '{"f":[1,2],\n ',
    end_in_outer_array = '[1,{"f":[1,2]}',
    garbage_after = '{"f":[1,2]} x',
    bracket_after = '{"f":[1,2]}}',
    # A step that names nothing is refused only once the document is
    # checked: a later syntax error comes first.
    missing_then_bad = '{"g":[1]} x',
    cut_before_bad = paste0('{"m":1,', to_cut('{"m":1,', -2), '"f" [1]}')
  )
  for (name in names(texts)) {
    write_text(texts[[name]], path)
    at <- if (startsWith(texts[[name]], "[")) "/1/f" else "/f"
    whole <- read_whole(path, at)
    expect_false(is.null(whole$code), info = name)
    for (threads in 1:2) {
      expect_identical(read_streamed(path, at, threads = threads), whole, info = paste(name, threads))
    }
    if (name %in% c("bigint_in_element", "deep_element", "duplicate_after")) {
      expect_identical(read_streamed(path, at, as = "data.frame", table = TRUE),
                       read_whole(path, at, as = "data.frame"), info = name)
    }
  }
  # A pointer that names nothing, as a whole read refuses it.
  write_text('{"meta":{"n":1},"f":[1,2],"s":"x","o":{}}', path)
  for (at in c("/nope", "/f/2", "/f/x", "/f/01", "/s/0", "/meta/n/x", "/o/a/b")) {
    whole <- read_whole(path, at)
    expect_identical(whole$code, "pointer_not_found", info = at)
    expect_identical(read_streamed(path, at), whole, info = at)
  }
})

test_that("an element's refusal counts the elements; one outside the array counts none", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  element <- function(text) {
    write_text(text, path)
    tryCatch(json_read(path, at = "/f", handler = function(x) NULL, chunk_size = 1),
             error = function(e) c(element = e$element, handed = e$handed))
  }
  expect_identical(element('{"f":[1,2,{"a":}]}'), c(element = 3, handed = 2))
  expect_null(element('{"m":tru,"f":[1,2]}'))
  expect_null(element('{"f":[1,2],"m":tru}'))
})

test_that("a pointer that names no array is refused at the value it names", {
  path <- tempfile(fileext = ".json")
  on.exit(unlink(path))
  write_text('{"a":{"b":\n  {"c":1}},"s":"x","n":[1,{"o":null}]}', path)
  cases <- list(list("/a/b", "an object", 2L, 3L), list("/s", "a string", 2L, 16L),
                list("/n/1/o", "null", 2L, 32L))
  for (case in cases) {
    # A whole read gives the value; a handler is handed an array's elements.
    expect_no_error(json_read(path, at = case[[1]]))
    e <- tryCatch(json_read(path, at = case[[1]], handler = identity), error = identity)
    expect_s3_class(e, "kestle_parse_error")
    expect_identical(e$code, "not_an_array", info = case[[1]])
    expect_identical(e$path, case[[1]], info = case[[1]])
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = case[[1]])
    expect_identical(c(e$line, e$column), c(case[[3]], case[[4]]), info = case[[1]])
  }
})
