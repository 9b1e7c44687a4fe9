jansson_version <- function() {
  .Call(ks_version)
}
