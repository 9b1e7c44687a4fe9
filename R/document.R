# One JSON document: text to value and back, from and to files and
# connections. The conversions themselves are the native routines'.

json_parse <- function(json) {
  .Call(ks_parse, json)
}

json_encode <- function(x) {
  .Call(ks_encode, x)
}

json_read <- function(file) {
  input <- open_input(file)
  on.exit(close_input(input))
  bytes <- skip_bom(read_all(input))
  with_fields(json_parse(bytes), "kestle_parse_error", file = input$path)
}

json_write <- function(x, file) {
  check_file(file)
  # Encoded first, so that a refused value never touches the file. A
  # connection that was left for kestle to open is kestle's to close, even
  # when it is never opened.
  unopened <- inherits(file, "connection") && !isOpen(file)
  text <- withCallingHandlers(json_encode(x), error = function(e) if (unopened) close(file))
  write_output(file, function(put) put(text))
  invisible(file)
}
