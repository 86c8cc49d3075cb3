-- The reference service answers and hangs up: replace with your own.
return '{"action_id":10}'
