# Installer area of the application.
