\name{json_format}
\alias{json_format}
\title{Reformat JSON text, compact or indented}
\description{
\code{json_format()} loads one JSON document with Jansson, with every rule
of \code{\link{json_parse}()}, and writes it again, indented for people or
compact for machines, without making R values in between: what jsonlite's
\code{prettify()} and \code{minify()} do.
}
\usage{
json_format(json = NULL, pretty = TRUE, file = NULL, output = NULL)
}
\arguments{
\item{json}{The document: a length-1 character vector or a raw vector, as
\code{\link{json_parse}()} takes it. Give either this or \code{file}.}
\item{pretty}{\code{TRUE} for Jansson's indented form (two spaces a level,
one member or element a line, as \code{json_encode(pretty = TRUE)});
\code{FALSE} for compact text.}
\item{file}{The document in a file, as \code{\link{json_read}()} takes it:
a path (compressed files too) or a connection.}
\item{output}{\code{NULL} to return the text; else a path or a connection
to write it to, as \code{\link{json_write}()} does (a file lands whole or
not at all).}
}
\details{
Members keep their order, a key twice is refused, so is nesting deeper
than 1024 arrays and objects (\code{depth_limit}, as a read refuses it),
integers keep all of
their 64 bits (an integer beyond 2^53, which the readers refuse by default,
is written as it came), and every other number is written with the fewest
of 15, 16 or 17 significant digits with which every number of the document
reads back as the same double: the digits may differ from the input's
(\code{0.10000000000000001} is written \code{0.1}), the value never does. Text is written as
UTF-8, escapes that need none (\code{"\\u00e9"}) as the characters they
stand for.
}
\value{
The text, a character vector of length 1 marked as UTF-8; or, with
\code{output}, \code{output}, invisibly.
}
\section{Errors}{
A document that does not load is refused as \code{\link{json_parse}()}
refuses it: a \code{kestle_parse_error} with the same message, place and
\code{code} (and \code{file}, for \code{file}).
}
\seealso{
\code{\link{json_encode}()}, which writes R values.
}
\examples{
json_format('{"b":[1,2],"a":{"x":null}}')
json_format('{
  "b": [1, 2]
}', pretty = FALSE)
}
