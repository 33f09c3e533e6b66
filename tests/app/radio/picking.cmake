# Track picking: recency, moods, tiers, the pool and the breaker.
corvelle_add_test_executable(radio_picking_tests
  SOURCES radio_picking_test.cpp
  LIBS corvelle_app)
