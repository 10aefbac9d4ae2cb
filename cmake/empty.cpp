// Placeholder translation unit for a package that has no sources yet.
