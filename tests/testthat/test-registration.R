test_that("jansson_version() names the compiled and the runtime library", {
  v <- jansson_version()
  expect_type(v, "character")
  expect_named(v, c("compiled", "runtime"))
  expect_false(anyNA(v))
  expect_match(v, "^[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
  # The package builds against the headers of the library it loads here.
  expect_equal(v[["compiled"]], v[["runtime"]])
})

test_that("the runtime version is the library that the process loaded", {
  skip_if_not(nzchar(Sys.which("pkg-config")), "pkg-config is not available")
  installed <- suppressWarnings(system2("pkg-config", c("--modversion", "jansson"),
                                        stdout = TRUE, stderr = FALSE))
  skip_if(length(installed) != 1L, "pkg-config does not know jansson")
  expect_equal(jansson_version()[["runtime"]], installed)
})

test_that("only the table's .Call routines are registered", {
  routines <- getDLLRegisteredRoutines("kestle")
  want <- c(ks_parse = 1L, ks_encode = 1L, ks_version = 0L, ks_parse_each = 4L,
            ks_parse_lines = 6L, ks_pipeline_lines = 6L, ks_pipeline_table = 5L, ks_pipeline_table_check = 6L, ks_pipeline_array = 4L, ks_parse_document = 4L, ks_encode_each = 2L, ks_encode_lines = 2L,
            ks_encode_document = 2L, ks_format = 2L,
            ks_file_open = 1L, ks_file_read = 2L, ks_stream_feed = 2L, ks_file_codes = 0L, ks_file_size = 1L, ks_file_window = 2L, ks_file_line_starts = 2L, ks_file_count_lines = 2L, ks_file_close = 1L,
            ks_file_create = 1L, ks_file_write = 2L, ks_file_commit = 1L, ks_usable_cores = 0L,
            ks_table_new = 3L, ks_table_finish = 1L, ks_table_document = 6L, ks_table_each = 5L,
            ks_table_reserve = 2L, ks_table_lines = 8L, ks_table_encode = 5L, ks_array_read = 9L)
  expect_setequal(names(routines$.Call), names(want))
  for (kind in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[kind]], 0)
  }
  arity <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  expect_equal(arity[names(want)], want)
})

test_that("R refuses ways into the library other than the symbol objects", {
  refused <- list(
    by_name = quote(.Call("ks_version", PACKAGE = "kestle")),
    parse_by_name = quote(.Call("ks_parse", "1", PACKAGE = "kestle")),
    version_with_argument = quote(.Call(kestle:::ks_version, 1)),
    parse_without_argument = quote(.Call(kestle:::ks_parse)),
    encode_with_two = quote(.Call(kestle:::ks_encode, 1, 2)),
    unregistered = quote(getNativeSymbolInfo("ks_holder_create", "kestle")),
    unregistered_call = quote(.Call("ks_holder_create", PACKAGE = "kestle"))
  )
  for (case in names(refused)) {
    expect_error(eval(refused[[case]]), info = case)
  }
  # The refusals come from R before any code of the library runs, so none
  # of them is one of the package's conditions.
  err <- tryCatch(.Call(kestle:::ks_parse), error = identity)
  expect_false(inherits(err, "kestle_error"))
})
