"""Short tour of quorvane."""
import quorvane

print("quorvane", quorvane.version())
