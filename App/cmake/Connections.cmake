# Connections area of the application.
