# Catalog area of the application.
