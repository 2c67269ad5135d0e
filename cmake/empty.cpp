// Stands in for an area library that has no sources yet.
