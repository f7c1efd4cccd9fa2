# Stands in for a missing PyGObject: the script must take its Tk path.
raise ImportError("PyGObject is not installed")
