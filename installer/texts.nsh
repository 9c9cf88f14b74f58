; The installer's and uninstaller's own messages in English and Russian. The English text of each
; is also what the progress log shows.

!macro OvrimText NAME ENGLISH RUSSIAN
  !define EN_${NAME} "${ENGLISH}"
  LangString ${NAME} ${LANG_ENGLISH} "${ENGLISH}"
  LangString ${NAME} ${LANG_RUSSIAN} "${RUSSIAN}"
!macroend

!insertmacro OvrimText AppOpenQuestion "Ovrim VPN is open. Setup will close it and disconnect the VPN. Your account and settings are kept." "Ovrim VPN открыт. Установщик закроет его и отключит VPN. Аккаунт и настройки сохранятся."
!insertmacro OvrimText Cancelled "Setup was cancelled. Ovrim VPN is still running and nothing was changed." "Установка отменена. Ovrim VPN продолжает работать, ничего не изменено."
!insertmacro OvrimText RepairBegin "Setup could not take over the previous update. Wait for it to stop, then run setup again.$\r$\n" "Не удалось восстановить предыдущее обновление. Дождитесь его остановки и запустите установщик снова.$\r$\n"
!insertmacro OvrimText StopApp "Setup stopped while preparing the installed Ovrim VPN application.$\r$\n$\r$\n" "Установка остановлена при подготовке файлов приложения Ovrim VPN.$\r$\n$\r$\n"
!insertmacro OvrimText ReleaseBefore "Ovrim VPN is still stopping and could not release " "Ovrim VPN ещё останавливается и не освободил "
!insertmacro OvrimText ReleaseAfter ". Wait a minute and run the installer again." ". Подождите минуту и запустите установщик снова."
!insertmacro OvrimText ExpectVersion "Ovrim VPN could not replace its background service with version ${VERSION}. Run the installer again.$\r$\n$\r$\n" "Ovrim VPN не удалось заменить фоновую службу версией ${VERSION}. Запустите установщик снова.$\r$\n$\r$\n"
!insertmacro OvrimText ProtectFolder "Ovrim VPN could not protect its installation folder (error " "Ovrim VPN не удалось защитить папку установки (ошибка "
!insertmacro OvrimText ProtectFiles "Ovrim VPN could not protect its installed files (error " "Ovrim VPN не удалось защитить установленные файлы (ошибка "
!insertmacro OvrimText ErrorEnd ").$\r$\n$\r$\n" ").$\r$\n$\r$\n"
!insertmacro OvrimText ServiceStart "Ovrim VPN could not start its background service (error " "Ovrim VPN не удалось запустить фоновую службу (ошибка "
!insertmacro OvrimText ServiceStartEnd "). Include these details when reporting the problem:$\r$\n$\r$\n" "). Приложите эти сведения к сообщению о проблеме:$\r$\n$\r$\n"
!insertmacro OvrimText RepairFinish "Setup could not finish recovery. Run the installer again.$\r$\n" "Не удалось завершить восстановление. Запустите установщик снова.$\r$\n"

!insertmacro OvrimText WebView2DownloadError "Error: Downloading WebView2 Failed - " "Ошибка: Не удалось загрузить WebView2 - "
!insertmacro OvrimText WebView2Failed "Failed to install WebView2! The app can't run without it. Try restarting the installer." "Не удалось установить WebView2! Приложение не может работать без него. Попробуйте перезапустить установщик."
!insertmacro OvrimText WebView2Downloading "Downloading WebView2 bootstrapper..." "Загрузка WebView2..."
!insertmacro OvrimText WebView2Downloaded "WebView2 bootstrapper downloaded successfully" "WebView2 успешно загружен"
!insertmacro OvrimText WebView2Installing "Installing WebView2..." "Установка WebView2..."
!insertmacro OvrimText WebView2Installed "WebView2 installed successfully" "WebView2 успешно установлен"
!insertmacro OvrimText WebView2InstallError "Error: Installing WebView2 failed with exit code " "Ошибка: Не удалось установить WebView2, код выхода: "

!insertmacro OvrimText ReinstallSame "OvrimVPN ${VERSION} is already installed. Select the operation you want to perform and click Next to continue." "OvrimVPN ${VERSION} уже установлен. Выберите действие и нажмите «Далее»."
!insertmacro OvrimText ReinstallOlder "An older version of OvrimVPN is installed on your system. It's recommended that you uninstall the current version before installing. Select the operation you want to perform and click Next to continue." "На компьютере установлена более старая версия OvrimVPN. Рекомендуется удалить её перед установкой. Выберите действие и нажмите «Далее»."
!insertmacro OvrimText ReinstallNewer "A newer version of OvrimVPN is already installed! It is not recommended that you install an older version. If you really want to install this older version, it's better to uninstall the current version first. Select the operation you want to perform and click Next to continue." "Уже установлена более новая версия OvrimVPN! Устанавливать старую версию не рекомендуется. Если это действительно нужно, сначала удалите текущую версию. Выберите действие и нажмите «Далее»."
!insertmacro OvrimText ReinstallAdd "Add/Reinstall components" "Добавить или переустановить компоненты"
!insertmacro OvrimText ReinstallRemove "Uninstall OvrimVPN" "Удалить OvrimVPN"
!insertmacro OvrimText ReinstallUninstallFirst "Uninstall before installing" "Удалить перед установкой"
!insertmacro OvrimText ReinstallKeep "Do not uninstall" "Не удалять"
!insertmacro OvrimText ReinstallTitle "Already Installed" "Уже установлено"
!insertmacro OvrimText UnableToUninstall "Unable to uninstall!" "Не удалось удалить!"
!insertmacro OvrimText DesktopShortcut "Create desktop shortcut" "Создать ярлык на рабочем столе"
!insertmacro OvrimText RunApp "Run OvrimVPN" "Запустить OvrimVPN"

!insertmacro OvrimText UnPrepare "Ovrim VPN was not uninstalled because this Windows user's account data could not be removed. You can reopen Ovrim VPN and keep using it, or fix the problem and uninstall again.$\r$\n$\r$\n" "Ovrim VPN не удалён: не удалось удалить данные аккаунта этого пользователя Windows. Можно снова открыть Ovrim VPN и продолжить работу или устранить проблему и повторить удаление.$\r$\n$\r$\n"
!insertmacro OvrimText UnService "Ovrim VPN could not remove its background service, so no files were removed. Restart Windows and uninstall again.$\r$\n$\r$\n" "Ovrim VPN не удалось удалить фоновую службу, поэтому файлы не удалены. Перезагрузите Windows и повторите удаление.$\r$\n$\r$\n"
!insertmacro OvrimText UnIncomplete "Ovrim VPN is incomplete: tormane.exe is missing, so its account data and service cannot be removed safely. Run the Ovrim VPN installer to repair it, then uninstall again." "Установка Ovrim VPN повреждена: нет tormane.exe, поэтому данные аккаунта и службу нельзя безопасно удалить. Запустите установщик Ovrim VPN, чтобы восстановить приложение, затем повторите удаление."
!insertmacro OvrimText UnDeleteData "Delete the application data" "Удалить данные приложения"
