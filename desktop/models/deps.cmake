# The public hub the speech models come from. Tests point the program at a loopback fake with
# the KETTLEBRIM_MODEL_HUB_ORIGIN (and KETTLEBRIM_MODEL_HUB_OWNER) environment variables.
set(KB_MODEL_HUB_ORIGIN "https://huggingface.co" CACHE STRING "Origin of the speech-model hub")
set(KB_MODEL_HUB_OWNER "ggerganov" CACHE STRING "Account that owns the whisper.cpp model repository")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/whisper_models.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KB_MODEL_HUB_ORIGIN="${KB_MODEL_HUB_ORIGIN}" KB_MODEL_HUB_OWNER="${KB_MODEL_HUB_OWNER}")
