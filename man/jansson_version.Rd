\name{jansson_version}
\alias{jansson_version}
\title{Versions of the Jansson library}
\description{
Reports the version of the Jansson C library that kestle was compiled
against and the version of the library that the running process loaded.
}
\usage{
jansson_version()
}
\value{
A character vector of length 2 named \code{"compiled"} and \code{"runtime"}.
The two differ when the shared library found at run time is of another
release than the headers used at build time.
}
\examples{
jansson_version()
}
