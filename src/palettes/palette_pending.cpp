// File delivery entry points that are not built yet.
